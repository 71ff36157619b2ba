// The read side of protocol messages: one accessor per field or field
// group, and the names and descriptions of the return codes.
//
// Every accessor takes the message first and its outputs after it, and
// returns the code it also leaves in sm_errno: 0 success, 203 the type does
// not carry the field (numeric outputs 0, pointer outputs null), 204 no
// message (outputs untouched), -5 a field of the message is refused (a
// reference outside [116, length), a negative count, a table or record
// array that does not fit, a string that does not end before the length;
// outputs cleared as for 203), -12 no memory.  Counts are handed out as int
// even where the field is 16 bits wide.
//
// Strings are handed out as addresses inside the message.  Tables of
// strings, record arrays and lists of one are converted once per message
// into the message's side store (smmsg.h), so repeated calls hand out the
// same addresses; everything handed out lives as long as the message.
// Messages must come from the allocators of smmsg.h.  The two iterators
// keep their cursor in the message body.
#ifndef KADO_ENGINE_SMMSGCNV_H
#define KADO_ENGINE_SMMSGCNV_H

#include <cstdint>

#include "spchacom.h"

extern "C" {

// Result of the last accessor call (not of SmReturnRc).  One thread only.
extern int sm_errno;

// Header.
int SmGetMsgLength(_SPCH_MSG* message, int* length);
int SmGetMsgAppid(_SPCH_MSG* message, int* appid);
int SmGetMsgSynch(_SPCH_MSG* message, short* synch);
int SmGetMsgLanguage(_SPCH_MSG* message, const char** language);
// The type, with the initialisation replies reported as 124 and the
// termination replies as 125.
int SmGetMsgType(_SPCH_MSG* message, int* type);
int SmGetConnectionHandle(_SPCH_MSG* message, int* handle);
int SmGetRc(_SPCH_MSG* message, int* rc);
int SmGetStatus(_SPCH_MSG* message, int* status);
// The header's return code, or 204 for no message; sm_errno is left alone.
int SmReturnRc(_SPCH_MSG* message);

// Attach and initialisation.
int SmGetServices(_SPCH_MSG* message, int* services);
int SmGetSocket(_SPCH_MSG* message, int* socket);
int SmGetHost(_SPCH_MSG* message, const char** host);
int SmGetApplication(_SPCH_MSG* message, const char** application);
int SmGetApiVersion(_SPCH_MSG* message, const char** version);
int SmGetSpchRun(_SPCH_MSG* message, const char** run);
int SmGetConnectionId(_SPCH_MSG* message, int* id);
int SmGetWindowEnable(_SPCH_MSG* message, int* enable);
int SmGetNavFlag(_SPCH_MSG* message, int* flag);
int SmGetLogLevel(_SPCH_MSG* message, int* level);
int SmGetLockOverride(_SPCH_MSG* message, int* override_lock);
int SmGetResultMode(_SPCH_MSG* message, int* mode);
int SmGetUserId(_SPCH_MSG* message, const char** user);
int SmGetUserIds(_SPCH_MSG* message, int* count, const char*** users);
int SmGetDefaultUserid(_SPCH_MSG* message, const char** user);
int SmGetEnrollId(_SPCH_MSG* message, const char** enrollment);
int SmGetEnrollIds(_SPCH_MSG* message, int* count, const char*** enrollments);
int SmGetTask(_SPCH_MSG* message, const char** task);
int SmGetTasks(_SPCH_MSG* message, int* count, const char*** tasks);
int SmGetClientLanguage(_SPCH_MSG* message, const char** language);
int SmGetLanguages(_SPCH_MSG* message, int* count, const char*** languages);
int SmGetAudioSource(_SPCH_MSG* message, const char** source);
int SmGetPassword(_SPCH_MSG* message, const char** password);
int SmGetDirectory(_SPCH_MSG* message, const char** directory);
int SmGetScripts(_SPCH_MSG* message, int* count, const char*** scripts);
int SmGetDescriptions(_SPCH_MSG* message, int* count, const char*** descriptions);
int SmGetScript(_SPCH_MSG* message, const char** script);
int SmGetEnrollPath(_SPCH_MSG* message, const char** path);
int SmGetSessionId(_SPCH_MSG* message, const char** session);
// A stored 850 is handed out as 1252.
int SmGetCodepage(_SPCH_MSG* message, int* codepage);
int SmGetTaskFlags(_SPCH_MSG* message, int* count, const int32_t** flags);
int SmGetNumberUtterances(_SPCH_MSG* message, int* count);
int SmGetExpectedRecordingSpace(_SPCH_MSG* message, int* space);
int SmGetExpectedTrainingSpace(_SPCH_MSG* message, int* space);
int SmGetFreeSpace(_SPCH_MSG* message, int* space);
int SmGetRequiredTrainingSpace(_SPCH_MSG* message, int* space);
// "recognize", "enrollment" or "database" (static texts).
int SmGetService(_SPCH_MSG* message, const char** service);

// Options, flags, events and settings.
int SmGetOptions(_SPCH_MSG* message, int* options);
int SmGetEventOptions(_SPCH_MSG* message, int* options);
int SmGetFlags(_SPCH_MSG* message, int* flags);
int SmGetPhraseState(_SPCH_MSG* message, int* state);
int SmGetEventId(_SPCH_MSG* message, int* event_id);
int SmGetTimes(_SPCH_MSG* message, int* count, const uint32_t** times);
int SmGetItemValue(_SPCH_MSG* message, int* item, int* value);
int SmGetBinaryItemValue(_SPCH_MSG* message, int* item, int* length, const unsigned char** value);

// Vocabularies and grammars.
int SmGetDataLen(_SPCH_MSG* message, int* length);
// `options` is the caller's: with bit 29 set the data of SM_DEFINE_VOCABULARY
// is read as records, with bit 31 as a file name, else as bytes.
int SmGetData(_SPCH_MSG* message, int options, const void** data);
int SmGetAcousticId(_SPCH_MSG* message, const char** id);
int SmGetPoolName(_SPCH_MSG* message, const char** pool);
int SmGetVocabName(_SPCH_MSG* message, const char** vocab);
int SmGetGrammarPath(_SPCH_MSG* message, const char** path);
int SmGetVocWords(_SPCH_MSG* message, int* count, _SM_VOCWORD** words);
int SmGetMapState(_SPCH_MSG* message, short* state);
int SmGetVocabList(_SPCH_MSG* message, int* count, const char*** vocabs);
int SmGetPercentages(_SPCH_MSG* message, int* count, const int16_t** percentages);
int SmGetNamedEntity(_SPCH_MSG* message, const char** entity);
int SmGetSLM(_SPCH_MSG* message, const char** slm);
int SmGetParamString(_SPCH_MSG* message, const char** params);
int SmGetNumLeftContext(_SPCH_MSG* message, int* count);
int SmGetNumExcludeContext(_SPCH_MSG* message, int* count);
int SmGetNumRightContext(_SPCH_MSG* message, int* count);
// Left, exclude and right strings in that order, as one table.
int SmGetContext(_SPCH_MSG* message, const char*** context);

// States and notifications.
int SmGetUtteranceNumber(_SPCH_MSG* message, int* number);
int SmGetEngineState(_SPCH_MSG* message, int* state);
int SmGetMicState(_SPCH_MSG* message, int* state);
int SmGetSeverity(_SPCH_MSG* message, int* severity);
int SmGetFocusState(_SPCH_MSG* message, int* state);
// Only for focus state 3; any other state answers 203 and leaves the
// output alone.
int SmGetFocusChangeReason(_SPCH_MSG* message, int* reason);
int SmGetAudioLevel(_SPCH_MSG* message, short* level);

// Results.
int SmGetPhraseScore(_SPCH_MSG* message, short* score);
int SmGetNumberPhrases(_SPCH_MSG* message, int* count);
int SmGetPhraseIndices(_SPCH_MSG* message, const int32_t** indices);
int SmGetEventWords(_SPCH_MSG* message, int* count, _SM_EVENT_WORD** words);
int SmGetFirmWords(_SPCH_MSG* message, int* count, _SM_WORD** words);
int SmGetInfirmWords(_SPCH_MSG* message, int* count, _SM_WORD** words);
int SmGetAlternates(_SPCH_MSG* message, int* count, _SM_WORD** words);
int SmGetWordTimes(_SPCH_MSG* message, int* count, const uint32_t** start, const uint32_t** end);
int SmGetPronunciations(_SPCH_MSG* message, int* count, const char*** texts);
int SmGetPhonetics(_SPCH_MSG* message, int* count, const int16_t** first, const int16_t** second,
                   const int16_t** third, const int16_t** fourth);
int SmGetAudio(_SPCH_MSG* message, int* count, const int16_t** samples);
// The annotations of a recognised phrase, expanded (smannot.h); answers the
// expansion's result.  Each call expands them afresh from the message.
int SmGetAnnotations(_SPCH_MSG* message, int* count, _SM_ANNOTATION** annotations);
// The next alternative of a recognised phrase; past the last one every
// output is cleared and 0 answered.
int SmGetNextPhraseAlt(_SPCH_MSG* message, const char** vocab, short* score, int* count,
                       _SM_WORD** words, const uint32_t** start, const uint32_t** end,
                       _SM_ANNOTATION** annotations);
// The next phrase of a recognised event; past the last one the score, the
// name, the count and the words are cleared and 0 answered.  An event sent
// without phrase texts (or parse strings) hands out null for them.
int SmGetNextEventPhrase(_SPCH_MSG* message, int* score, const char** vocab, const char** second,
                         const char** third, int* count, _SM_EVENT_WORD** words);

// Return codes: names and descriptions (static texts).  A code without a
// name gives its decimal form, written into one buffer shared by all
// lookups, valid until the next such lookup.
void SmInitRcNames(void);
void SmInitRcDescriptions(void);
const char* SmReturnRcName(int rc);
const char* SmReturnRcDescription(int rc);
// The same for the return code in the message's header.
int SmGetRcName(_SPCH_MSG* message, const char** name);
int SmGetRcDescription(_SPCH_MSG* message, const char** description);
}

#endif
