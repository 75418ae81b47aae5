// The exchange wing: the Kraken REST client, the exchange key and its permissions.
#pragma once

#include "engine/service/exchange/credentials.h"
#include "engine/service/exchange/key_permissions.h"
#include "engine/service/exchange/kraken.h"
