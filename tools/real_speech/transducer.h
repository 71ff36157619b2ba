// The stack decoder's acoustic side of the public model: the baseform
// transducer's seven model objects made from the phone definition, and the
// transition model with one distribution per transducer arc.
//
// Phone numbering (the transducer's phones, which the vocabulary's
// pronunciations use too):
//   0      "|"   the boundary phone: no arcs; as a context it stands for
//                the edge of the word;
//   1      "D$"  the silence word's phone: the arcs of the model's silence
//                phone; as a context it stands for the edge of the word;
//   2 + b        base phone b of the phone definition (in the file's order)
//                under the model's own name; the model's silence phone
//                ("SIL") is the transducer's silence phone, which the
//                decoder is told with "BsfTrans.Special-Phones.Silence-Phone".
// Arcs: base phone b has the three arcs 3b, 3b + 1, 3b + 2, one per state
// position.  Alloarcs: the tied states, numbered as the labeler's leaves;
// every tied state belongs to the arc of the one base phone and state
// position the phones that use it share.
//
// The tree of arc (b, s) asks about the phone to the left (position -1)
// and the one to the right (+1) and gives exactly the tied state s of the
// phone ChooseTriphone (grammar_front.h) picks for base b, with an edge
// context read as silence at the word's begin or end position, as the
// grammar front converts a word: both contexts edges, a single-phone word;
// the left one, the word's first phone; the right one, its last; neither,
// a word-internal phone.
// A neighbouring word's phone as a context is read as a word-internal
// context; a pronunciation written between two boundary phones (which
// give no tied state) keeps the grammar front's word edges whatever its
// neighbours are.
//
// Not linked into the product: the converter, the tests and the demo use
// it.
#ifndef KADO_TOOLS_REAL_SPEECH_TRANSDUCER_H
#define KADO_TOOLS_REAL_SPEECH_TRANSDUCER_H

#include <cstdint>
#include <string>
#include <vector>

#include "labeler_model.h"
#include "phonetic.h"
#include "real_speech.h"
#include "stack_package.h"

namespace Kado {
class PackageBuilder;
}

namespace kado_tools {

constexpr int32_t kRealBoundaryPhone = 0;
constexpr int32_t kRealDDollarPhone = 1;
constexpr char kRealBoundaryName[] = "|";
constexpr char kRealDDollarName[] = "D$";
// The transducer phone of base phone base.
inline int32_t RealTransducerPhone(int32_t base) { return base + 2; }
// The arc of base phone base at state position state.
inline int32_t RealTransducerArc(int32_t base, int32_t state) { return 3 * base + state; }

// Labels per frame of the stack decoder's rank stream, which the labeler's
// "rank_cutoff" must equal: the decoder reads at most 255.
constexpr int32_t kRealArcsPerFrame = 255;

struct RealTransducer {
    // Names by transducer phone number.
    std::vector<std::string> phones;
    int32_t silence_phone = -1;
    int32_t arcs = 0;
    // The arc of every tied state.
    std::vector<int32_t> arc_of_state;
    TransducerObjects objects;
    std::vector<PackedObject> packed;
};

// Builds the transducer of the phone definition; false with the reason in
// error (a tied state of two arcs or of none names the state; a model whose
// phones have other than three states, or more tied states than an alloarc
// number holds, more base phones than a byte numbers).
bool BuildRealTransducer(PhoneSet const& phones, RealTransducer& out, std::string& error);

// The transducer phone named name (a base phone's name as the dictionary
// spells it, or a special phone's); -1 for none.
int32_t RealTransducerPhoneNamed(RealTransducer const& transducer, std::string const& name);

// Replaces the labeler model's transition model by one distribution per
// transducer arc (row s of the base phone's matrix, scaled to sum 1, as
// RouteOneRecipe scales it per tied state) and "cpmapp" by the arc of each
// tied state (1-based).  states: ReadTiedStates' entries.  A tied state
// whose matrix or position is not its arc's stops it, naming the state:
// the searches reading the transition model through "cpmapp" then see the
// same values per tied state as before.  false with the reason in error.
bool SetArcTransitions(RealSpeechModel const& model, PhoneSet const& phones,
                       std::vector<TiedState> const& states, RealTransducer const& transducer,
                       LabelerModel& labeler, std::string& error);

// Adds the seven objects to a package, each under prefix, a dot and its
// name.
void AddRealTransducer(Kado::PackageBuilder& package, RealTransducer const& transducer,
                       std::string const& prefix);

// The parameter text that hands a module the objects added under prefix
// ("package_translate.SECTION.BsfTrans_Files.NAME = PREFIX.NAME;") and
// names the silence phone ("SECTION.BsfTrans.Special-Phones.Silence-Phone").
// section: the module's section, e.g. "rec.search".
std::string RealTransducerText(RealTransducer const& transducer, std::string const& section,
                               std::string const& prefix);

// The labeler's line of the stack decoder's package: "rank_cutoff" equal to
// Arcs_Per_Frame.  task: e.g. "rec".
std::string RealStackLabelerText(std::string const& task);

}  // namespace kado_tools

#endif
