// The delta code's reports: printf-style, through the support library's report_error().
#pragma once

#include <cstdint>

// Formats (at most 1024 bytes kept) and reports the text under `category` (report_category).
void delta_report(uint32_t category, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Reports a refused patch or compressed file as one line: "<subject> not used: it <words for
// failure>[ (<detail>)]." under the category that fits the reason.
void delta_report_refusal(const char *subject, int failure, const char *detail);
