// The recognition library's client interface: the engine operations a client
// drives (AsrEngine), the callbacks through which the engine reports back
// (AsrEngine::Callbacks), the options of run and stop, and the names of the
// API parameters.
//
// Calling order: construct the engine with the client's callbacks, call
// initialize once per language, define grammars and enable them with
// activateGrammar; per utterance optionally setParam, then addAudio with each
// packet, each followed by run(runUntilIdleE); when run answers -1 the
// utterance is complete and get_result fetches the n-best result; at the end
// of the audio addAudio with count 0 and run once more; then stop.
//
// No operation throws: each answers bool, an id (-1 on failure) or a run
// status (-2 on failure), the reason staying in the engine's error record.
// The engine, the callbacks and the modules run on the caller's thread.
#ifndef KADO_ASR_ENGINE_KADO_H
#define KADO_ASR_ENGINE_KADO_H

#include <cstdint>

#include "param_set_kado.h"

namespace Kado {

template <class S>
class BasicSearchResult;

// The option of AsrEngine::run.  Any other value is refused ("Unknown option
// %d.", -2).
enum KadoLx_RunOption : int32_t {
    runOneStepE = 0,   // one step of the active composition's scheduler
    runUntilIdleE = 1  // until no task is ready, all have finished or one failed
};

// The option of AsrEngine::stop; its value changes nothing.
enum KadoLx_StopOption : int32_t { stopSegmentE = 0 };

// The API parameter names.  The engine maps the text names to these values;
// the composition translates each value into module parameters.
enum KadoLxParamName : int32_t {
    speechCompleteTimeoutE = 0,    // "speech-complete-timeout": ms, not negative
    speechIncompleteTimeoutE = 1,  // "speech-incomplete-timeout": ms, not negative
    speedVsAccuracyE = 2,          // "speed-vs-accuracy": 0 to 100
    sensitivityLevelE = 3,         // "sensitivity-level": 0 to 100
    setStateE = 4,                 // "set-state": pointer text of an engine-state package
    newCallE = 5,                  // "new-call": "true" or "false"
    silenceDetectionE = 6,         // "silence-detection": "on" or "off"
    speechDetectionE = 7,          // "speech-detection": "on" or "off"
    noHaltSearchE = 8              // no text name: reached through the composition only
};

class AsrEngine {
public:
    // The client's side: called from inside run while the modules process
    // frames.  true lets processing go on; false is a failure of the module
    // that made the call.
    class Callbacks {
    public:
        virtual ~Callbacks() {}
        // Audio level: the frame's time in milliseconds and its volume, a
        // non-negative number cut to an integer.
        virtual bool AudioCallBack(int time_ms, int volume) = 0;
        // Speech state: is_speech non-zero when speech was detected at time_ms.
        virtual bool SpeechCallBack(int time_ms, int is_speech) = 0;
        // count samples for the client to store (count samples of silence
        // when samples is null); is_speech non-zero for samples of speech.
        virtual bool SaveAudioCallBack(float* samples, int count, int is_speech) = 0;
    };

    virtual ~AsrEngine() {}

    // One composition for one language ("language", default "En_US") built
    // from the package image (may be null; the caller keeps it alive and
    // unchanged) and params, which override the package's own; it becomes
    // the active composition.
    virtual bool initialize(char* package, ParamSet const& params) = 0;
    // Copies the parameters of a package image into params (always true).
    virtual bool loadGrammarSource(char* package, ParamSet& params) = 0;
    // Defines the grammar named name from the entries of params under
    // name + "."; its id (0 or more), or -1.
    virtual int defineGrammar(ParamSet const& params, char const* name) = 0;
    virtual bool unloadGrammar(int id) = 0;
    // Enables count grammars of one language with weights (1 each when
    // null); replace disables that composition's grammars first.
    virtual bool activateGrammar(int count, int* ids, int* weights, bool replace) = 0;
    // Samples in the composition's audio format; count 0 ends the audio.
    virtual bool addAudio(void* samples, int count, bool prompt_playing) = 0;
    // -2 error, -1 all tasks finished, 0 no task ready, 1 another task ready.
    virtual int run(KadoLx_RunOption option) = 0;
    virtual bool stop(KadoLx_StopOption option) = 0;
    // At most nbest hypotheses, frames shifted by the segment's start.
    virtual bool get_result(BasicSearchResult<float>& result, int nbest) = 0;
    virtual bool deactivateGrammar(int id) = 0;
    // Takes effect when the next segment opens.
    virtual bool setParam(ParamSet const& params) = 0;
    virtual bool getParam(ParamSet& query) = 0;
};

}  // namespace Kado

#endif
