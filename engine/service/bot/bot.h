// The bot wing: the runner, the service loop with its command queue, the settings input
// (builds on live/ and store/).
#pragma once

#include "engine/service/bot/runner.h"
#include "engine/service/bot/service.h"
#include "engine/service/bot/settings_input.h"
