/*
 * Both helpers return before formatting when the type is off; deco_header holds the log lock so
 * that tag and title stay together.
 */
#include "deco_log.h"

#include <cstdarg>

#include "corvane.h"

void deco_log(int type, int level, const char* format, ...)
{
    if (!LoggerP->IsOn(type, level)) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(type, format, args);
    va_end(args);
}

void deco_header(int type, int level, const char* title)
{
    if (!LoggerP->IsOn(type, level)) return;
    LoggerP->Lock();
    LoggerP->tag = Logfile::StaticLogTypes[type].tag;
    LoggerP->Header(title);
    LoggerP->Unlock();
}
