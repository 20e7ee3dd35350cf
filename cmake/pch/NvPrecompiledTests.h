// What a test program precompiles: the project's heavy headers and GoogleTest (see NvPrecompiled.h).
#pragma once

#include "NvPrecompiled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
