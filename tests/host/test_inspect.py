import traceback

import pytest

from quorvel_sdk.fast.inspect import load_code_from_string

RECIPE = """
import math

SCALE = 3

def scaled(x):
    return math.floor(x * SCALE)

value = 5
"""


def test_returns_the_named_function_with_its_module_globals():
    function = load_code_from_string(source_code=RECIPE, function_name="scaled")
    assert function(1.5) == 4


def test_each_load_gets_a_fresh_namespace():
    first = load_code_from_string(source_code=RECIPE, function_name="scaled")
    first.__globals__["SCALE"] = 100
    second = load_code_from_string(source_code=RECIPE, function_name="scaled")
    assert second(1.0) == 3
    # Caller globals must not leak into recipe code.
    assert "pytest" not in second.__globals__


@pytest.mark.parametrize(
    "name, error, message",
    [
        ("missing", ValueError, "missing.*scaled"),
        ("value", ValueError, "value.*int"),
        ("not an identifier", ValueError, "identifier"),
        (None, TypeError, "function_name"),
        (b"scaled", TypeError, "function_name"),
    ],
)
def test_bad_function_names(name, error, message):
    with pytest.raises(error, match=message):
        load_code_from_string(source_code=RECIPE, function_name=name)


def test_source_must_be_text():
    with pytest.raises(TypeError, match="source_code"):
        load_code_from_string(source_code=RECIPE.encode(), function_name="scaled")


def test_errors_inside_recipe_point_into_the_recipe():
    function = load_code_from_string(source_code="def broken(row):\n    return row['absent']\n", function_name="broken")
    with pytest.raises(KeyError) as caught:
        function({})
    frames = traceback.extract_tb(caught.value.__traceback__)
    assert frames[-1].filename.startswith("<recipe ") and frames[-1].lineno == 2


def test_syntax_errors_surface():
    with pytest.raises(SyntaxError):
        load_code_from_string(source_code="def broken(:\n", function_name="broken")
