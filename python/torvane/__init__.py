"""The torvane test framework: this distribution carries its logging package, ``torvane.log``,
and small stand-ins for the framework modules that the logging package calls."""
