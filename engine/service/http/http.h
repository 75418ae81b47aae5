// The HTTP wing (ground floor): the server, the request handler, targets and static files,
// and the bounds on what one client may send.
#pragma once

#include "engine/service/http/http_bounds.h"
#include "engine/service/http/http_handler.h"
#include "engine/service/http/http_server.h"
#include "engine/service/http/http_static.h"
#include "engine/service/http/http_target.h"
