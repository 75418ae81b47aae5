// The program wing: the engine program, its options, log outputs, supervisor watch, port
// choice, the build of its settings and the command that starts the bot again.
#pragma once

#include "engine/service/program/build_cfg.h"
#include "engine/service/program/engine_log.h"
#include "engine/service/program/engine_options.h"
#include "engine/service/program/engine_program.h"
#include "engine/service/program/runtime_info.h"
#include "engine/service/program/start_command.h"
#include "engine/service/program/supervisor.h"
