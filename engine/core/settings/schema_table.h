// The settings table and the Quick adjust slider table as data (JSON text), parsed once
// by the settings module.
#pragma once
namespace qm::settings {
extern const char* const kSchemaRowsJson;     // JSON array: every schema row, table order
extern const char* const kQuickSlidersJson;   // JSON array: the five slider records
extern const char* const kQuickTextJson;      // JSON object: the Quick adjust card texts
}
