// Everything the extension modules share. Include this one header.
#pragma once

#include "quorvel/arguments.hpp"
#include "quorvel/attributes.hpp"
#include "quorvel/classes.hpp"
#include "quorvel/errors.hpp"
#include "quorvel/files.hpp"
#include "quorvel/functions.hpp"
#include "quorvel/module.hpp"
#include "quorvel/runtime.hpp"
#include "quorvel/thread_end.hpp"
