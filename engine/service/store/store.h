// The store wing (ground floor): the state file, its readers and setting it aside.
#pragma once

#include "engine/service/store/state_aside.h"
#include "engine/service/store/state_reader.h"
#include "engine/service/store/state_store.h"
