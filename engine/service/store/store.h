// The store wing (ground floor): the state file, its readers, setting it aside, and the
// watch on the files that other processes may write.
#pragma once

#include "engine/service/store/file_watch.h"
#include "engine/service/store/state_aside.h"
#include "engine/service/store/state_reader.h"
#include "engine/service/store/state_store.h"
