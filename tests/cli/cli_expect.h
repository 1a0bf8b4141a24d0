// The end-to-end tests' helpers now live with the case runner.
#pragma once

#include "tests/support/cli_case.h"
#include "tests/support/library_text.h"
