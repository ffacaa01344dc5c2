// printf-style reports for the delta code.
#include "delta/delta_report.h"
#include "delta/delta_failure.h"
#include "support/debug_log.h"

#include <cstdarg>
#include <cstdio>

void delta_report(uint32_t category, const char *format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    report_error(text, category);
}

void delta_report_refusal(const char *subject, int failure, const char *detail)
{
    delta_failure reason = static_cast<delta_failure>(failure);
    uint32_t category = REPORT_FORMAT;
    if (reason == DELTA_MISUSE)
        category = REPORT_MISUSE;
    else if (reason == DELTA_NO_MEMORY)
        category = REPORT_RESOURCE;
    else if (reason == DELTA_BASE_UNREADABLE || reason == DELTA_WRITE_FAILED)
        category = REPORT_RUNTIME;
    delta_report(category, "%s not used: it %s%s%s%s.", subject, delta_failure_text(reason),
                 detail ? " (" : "", detail ? detail : "", detail ? ")" : "");
}
