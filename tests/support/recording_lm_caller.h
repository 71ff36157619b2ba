// A language-model front for the stack decoder's vocabulary tests: it
// records what the vocabularies ask and answers 0 (or a set refusal)
// without defining any model.
#ifndef KADO_TESTS_RECORDING_LM_CALLER_H
#define KADO_TESTS_RECORDING_LM_CALLER_H

#include <string>
#include <vector>

#include "lm_caller.h"

namespace kado_test {

// Turns each overridden call into one line of text, operation first and arguments after it, and
// appends it to calls, so a test can compare content and order together. The Define_Vocab
// overloads then return refuse, which the test sets beforehand.
class RecordingLmCaller : public Kado::LM_Caller {
public:
    RecordingLmCaller() : Kado::LM_Caller(nullptr, nullptr, nullptr) {}

    int Define_Vocab(int vocab, const char* name, int words, Kado::ParamSet const&,
                     const char*) override
    {
        // The name is joined as a C string, so it must not be null.
        calls.push_back("static " + std::to_string(vocab) + " " + name + " " +
                        std::to_string(words));
        return refuse;
    }
    int Define_Vocab(int vocab, const char* name, int words, Kado::FSGram_&, short, int*,
                     const int*) override
    {
        calls.push_back("grammar " + std::to_string(vocab) + " " + name + " " +
                        std::to_string(words));
        return refuse;
    }
    int Define_Vocab(int vocab, const char* name, int words, int flags) override
    {
        // Flags come last: vocabulary 3, "cmd", 10 words, flags 1 give "command 3 cmd 10 1".
        calls.push_back("command " + std::to_string(vocab) + " " + name + " " +
                        std::to_string(words) + " " + std::to_string(flags));
        return refuse;
    }
    int Discard_Vocab(int vocab) override
    {
        // Discarding answers 0 even while refuse is set.
        calls.push_back("discard " + std::to_string(vocab));
        return 0;
    }
    void Set_Weight(int vocab, short weight) override
    {
        calls.push_back("weight " + std::to_string(vocab) + " " + std::to_string(weight));
    }
    void Set_StateZero(int vocab, int on) override
    {
        calls.push_back("statezero " + std::to_string(vocab) + " " + std::to_string(on));
    }

    std::vector<std::string> calls;
    // Stays in force until the test changes it; a refused definition still leaves its line in
    // calls.
    int refuse = 0;
};

}  // namespace kado_test

#endif
