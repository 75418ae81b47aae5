// The API wing: the route table, the routes with the read views they own, the read routes'
// answers and the backtest route (builds on bot/).
#pragma once

#include "engine/service/api/api_routes.h"
#include "engine/service/api/backtest_route.h"
#include "engine/service/api/read_views.h"
#include "engine/service/api/ready_answers.h"
#include "engine/service/api/route_table.h"
#include "engine/service/api/views.h"
