// The HTTP wing (ground floor): the server, the request handler, targets and static files.
#pragma once

#include "engine/service/http/http_handler.h"
#include "engine/service/http/http_server.h"
#include "engine/service/http/http_static.h"
#include "engine/service/http/http_target.h"
