// The live wing: the live engine and the live broker (builds on exchange/).
#pragma once

#include "engine/service/live/live_broker.h"
#include "engine/service/live/live_broker_api.h"
#include "engine/service/live/live_engine.h"
