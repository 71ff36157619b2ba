// A fixture for the tests of the server's vocabularies: the decoder
// fixture with word records made from spellings and a look at the
// operator messages by catalogue number.
#ifndef KADO_TESTS_ENGINE_VOCAB_FIXTURE_H
#define KADO_TESTS_ENGINE_VOCAB_FIXTURE_H

#include <string>
#include <utility>
#include <vector>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "decoder_fixture.h"
#include "spchacom.h"
#include "wordlst.h"

// Word records over spellings the object keeps.
class Words {
public:
    Words(std::initializer_list<std::pair<int, std::string>> words)
    {
        for (const auto& word : words) {
            spellings_.push_back(word.second);
            flags_.push_back(word.first);
        }
        for (size_t k = 0; k < spellings_.size(); ++k)
            records_.push_back({flags_[k], 0, spellings_[k].c_str()});
    }
    Words(std::initializer_list<const char*> spellings)
    {
        for (const char* spelling : spellings)
            spellings_.push_back(spelling);
        for (const std::string& spelling : spellings_)
            records_.push_back({0, 0, spelling.c_str()});
    }
    _SM_VOCWORD* data() { return records_.data(); }
    int size() const { return static_cast<int>(records_.size()); }
    _SM_VOCWORD& operator[](size_t k) { return records_[k]; }

private:
    std::vector<std::string> spellings_;
    std::vector<int> flags_;
    std::vector<_SM_VOCWORD> records_;
};

class VocabTest : public DecoderTest {
protected:
    // The catalogue numbers of the operator messages since the last look.
    static std::vector<int> messages() { return capture().numbers(); }

    // The spellings of a vocabulary's word list, blank-separated.
    static std::string spellings(DC_Vocab* vocab)
    {
        std::string out;
        int n = vocab->wordCount();
        for (int k = 0; k < n; ++k) {
            if (k) out += ' ';
            const char* spelled = vocab->vocab_word_list->Get(k);
            out += spelled ? spelled : "(null)";
        }
        return out;
    }

    // The arcs of state s as "word>next" (":score" when not 0), blank-separated.
    static std::string arcsOf(DC_Vocab* vocab, int s)
    {
        std::string out;
        const int32_t* first = vocab->firstArcs();
        const DC_VocabArc* arcs = vocab->arcs();
        for (int a = first[s]; a < first[s + 1]; ++a) {
            if (!out.empty()) out += ' ';
            out += std::to_string(arcs[a].word) + ">" + std::to_string(arcs[a].next);
            if (arcs[a].score) out += ":" + std::to_string(arcs[a].score);
        }
        return out;
    }
};

#endif
