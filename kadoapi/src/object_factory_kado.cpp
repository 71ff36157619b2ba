// Registry guard, duplicate-name warning and the frame-status conversions.
#include "object_factory_kado.h"

#include "logger_kado.h"

namespace Kado {

Mutex* pmtxObjectFactoryG = nullptr;

int object_factory_kadoInit::ctyInitM = 0;

object_factory_kadoInit::object_factory_kadoInit()
{
    // The first instance to be built creates the mutex, so one such object must exist before the
    // mutex is used.
    if (ctyInitM++ == 0) pmtxObjectFactoryG = NewMutexG(false);
}

// Only the count goes down. The mutex is not freed, so code that runs later in shutdown can still
// lock it.
object_factory_kadoInit::~object_factory_kadoInit() { --ctyInitM; }

void LogDuplicateFactoryNameG(std::string const& name)
{
    Logger* logger = getLogger();
    if (logger && logger->iflog(WARNING)) {
        // The name is passed as an argument, so a percent sign in it is not taken as a format.
        logger->trace(WARNING, "%s%s",
                      "ObjectFactoryBase: multiple types with same name: ", name.c_str());
    }
}

bool ConvertStatusCodeDataStatusToFrameStatusG(StatusCode status, DataStatus data, FrameStatus& out)
{
    // End of input wins whatever the data bits say. Any other status but statusOkE returns false
    // and leaves out unchanged.
    if (status == statusEofE) {
        out = frameEofE;
        return true;
    }
    if (status != statusOkE) return false;
    uint32_t const word = data.get_word();
    // Several bits may be set at once, and the first match in the order ok, silence, invalid
    // decides.
    if (word & dataOkE)
        out = frameSpeechE;
    else if (word & dataSilenceE)
        out = frameSilenceE;
    else if (word & dataInvalidE)
        out = frameInvalidE;
    else
        out = frameUndefinedE;
    return true;
}

bool ConvertFrameStatusToStatusCodeDataStatusG(FrameStatus status, StatusCode& code,
                                               DataStatus& data)
{
    uint32_t const word = data.get_word();
    switch (status) {
        case frameSpeechE:
            code = statusOkE;
            // Sets the one bit and clears its two rivals, while unrelated bits of the word are
            // kept.
            data.set_word((word & ~uint32_t(dataInvalidE | dataSilenceE)) | dataOkE);
            return true;
        case frameSilenceE:
            code = statusOkE;
            data.set_word((word & ~uint32_t(dataInvalidE | dataOkE)) | dataSilenceE);
            return true;
        case frameEofE:
            code = statusEofE;
            // Only adds the invalid bit; ok or silence bits set earlier remain.
            data.set_word(word | dataInvalidE);
            return true;
        default:
            return false;
    }
}

}  // namespace Kado
