// The API wing: the routes, the read routes' answers and the backtest route (builds on bot/).
#pragma once

#include "engine/service/api/api_routes.h"
#include "engine/service/api/backtest_route.h"
#include "engine/service/api/views.h"
