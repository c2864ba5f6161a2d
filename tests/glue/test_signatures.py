"""What inspect.signature (and so help(), IDEs and pytest) shows of compiled functions."""

import inspect
import logging
import pydoc

import pytest

import glue_testmod as t

P = inspect.Parameter


def shown(fn):
    return str(inspect.signature(fn))


@pytest.mark.parametrize(
    "fn, text",
    [
        (t.Signed.__init__, "(self, path, mode='a')"),
        (t.Signed, "(path, mode='a')"),
        (t.Signed.only_self, "(self)"),
        (t.Signed.fast_named, "(self, record)"),
        (t.Signed.keywords, "(self, a, *, b=None)"),
        (t.Signed.rest, "(self, *args, **kwargs)"),
        (t.Signed.configure, "(self, level=1, **kwargs)"),
        (t.bind_all, "(a, b=2, *args, c, d=4, **kwargs)"),
        (t.Signed.raw_declared, "(self, *colours, flag=True)"),
        (t.Signed.fetch, "(self, offset=0, limit=-1)"),
        (t.Signed.make, "(value)"),
        (t.Signed.build, "()"),
        (t.no_params, "()"),
        (t.positional_only, "(a, /)"),
        (t.like_format, str(inspect.signature(logging.Formatter.__init__))),
        (t.Point.__init__, "(self, x, y=0)"),
        (t.Runner.bump, None),
    ],
)
def test_declared_parameters_are_shown(fn, text):
    if text is None:  # two fast parameters with no names: nothing to show, as before
        with pytest.raises(ValueError):
            inspect.signature(fn)
    else:
        assert shown(fn) == text


def test_bound_methods_drop_the_receiver_and_defaults_are_the_objects():
    s = t.Signed("p")
    assert shown(s.fetch) == "(offset=0, limit=-1)"
    assert shown(s.keywords) == "(a, *, b=None)"
    assert inspect.signature(t.Signed.keywords).parameters["b"].kind is P.KEYWORD_ONLY
    # a coroutine function keeps passing the coroutine checks and still shows its parameters
    assert inspect.iscoroutinefunction(t.Signed.fetch)
    assert inspect.signature(t.Signed.fetch).bind(s, 5).arguments == {"self": s, "offset": 5}


def test_help_shows_the_parameters():
    text = pydoc.render_doc(t.Signed, renderer=pydoc.plaintext)
    assert "fetch(self, offset=0, limit=-1)" in text
    assert "keywords(self, a, *, b=None)" in text


def test_signature_is_made_once_and_can_be_replaced():
    fn = t.Signed.fast_named
    assert fn.__signature__ is fn.__signature__
    mine = inspect.Signature([P("x", P.POSITIONAL_OR_KEYWORD)])
    fn.__signature__ = mine
    try:
        assert inspect.signature(fn) is mine
    finally:
        del fn.__signature__
    assert shown(fn) == "(self, record)"
    assert not hasattr(t.Runner.bump, "__signature__")

