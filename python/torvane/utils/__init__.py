"""Stand-ins for the framework's utility modules."""
