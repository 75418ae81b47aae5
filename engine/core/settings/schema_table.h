// The settings table and the Quick adjust slider table as data (JSON text), parsed once
// by the settings module.
#pragma once
namespace qm::settings {
extern const char* const SCHEMA_ROWS_JSON;     // JSON array: every setting's rule, table order
extern const char* const SCHEMA_TEXTS_JSON;    // JSON object: key -> its display texts, same order
extern const char* const QUICK_SLIDERS_JSON;   // JSON array: the five slider records
extern const char* const QUICK_TEXT_JSON;      // JSON object: the Quick adjust card texts
}
