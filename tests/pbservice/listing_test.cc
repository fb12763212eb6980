#include <gtest/gtest.h>

#include "tests/pbservice/fixture.h"
