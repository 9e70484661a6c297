"""Recipe preprocessor and dataset reader."""

import json as json
import os as os
from typing import Any, Callable

open: Callable[..., Any]
load_code_from_string: Callable[..., Any]
load_dataset: Callable[..., Any]

def get_data_loaders(dataset_path: Any, recipe_path: str | os.PathLike[str]) -> None: ...
