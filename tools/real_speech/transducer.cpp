/*
 * Builds a transducer whose decision trees pick a tied state from the phones to the left and
 * right, and fits a labeler model to it. BuildRealTransducer gives every tied state its one arc,
 * tabulates the phone chosen for each pair of contexts, has Split turn the tables into trees, and
 * replaces the writer's leaf numbers by tied states before packing. The remaining functions read
 * the finished RealTransducer, so the build has to succeed first. The arc number 3 * base + state
 * ties the steps together: division by three gives back the base phone, the remainder the state
 * position.
 */
#include "transducer.h"

#include <algorithm>
#include <map>
#include <memory>

#include "grammar_front.h"

namespace kado_tools {

namespace {
namespace real_transducer {

using Tree = std::shared_ptr<TransducerTree const>;

// The tied state of one arc for every pair of context phones.
struct ContextTable {
    // Side of the square table, whose rows go by the left phone. With 42 phones, left 2 and right
    // 5 read entry 2 * 42 + 5 = 89.
    int32_t phones = 0;
    std::vector<int32_t> states;
    int32_t at(int32_t left, int32_t right) const
    {
        return states[size_t(left) * size_t(phones) + size_t(right)];
    }
};

// A tree that gives table's state for every pair of left and right: the
// contexts of one side are grouped by the states they give over the other
// side's, and the groups halved by questions until one group is left; then
// the other side the same way.  The first side is the left one when
// left_first.  A leaf keeps its tied state in its position (a leaf's
// position is not written).
Tree Split(ContextTable const& table, std::vector<int32_t> const& left,
           std::vector<int32_t> const& right, bool left_first,
           std::vector<std::string> const& names, int32_t& leaves)
{
    // Neither left nor right may be empty. Each recursion passes on a strictly smaller set for one
    // side, which is what ends it. Once the first side is down to one group it stays so for every
    // subset of the other side, so all questions on it lie above those on the second.
    for (int pass = 0; pass < 2; ++pass) {
        bool const on_left = (pass == 0) == left_first;
        std::vector<int32_t> const& items = on_left ? left : right;
        std::vector<int32_t> const& other = on_left ? right : left;
        std::map<std::vector<int32_t>, size_t> index;
        std::vector<std::vector<int32_t>> groups;
        std::vector<int32_t> slice(other.size());
        for (int32_t item : items) {
            for (size_t o = 0; o < other.size(); ++o)
                slice[o] = on_left ? table.at(item, other[o]) : table.at(other[o], item);
            auto const found = index.emplace(slice, groups.size());
            if (found.second) groups.emplace_back();
            groups[found.first->second].push_back(item);
        }
        if (groups.size() < 2) continue;
        std::vector<int32_t> yes, no;
        // Of five groups the first two go to yes and the other three to no. With two groups or
        // more, neither half is empty.
        for (size_t g = 0; g < groups.size(); ++g) {
            std::vector<int32_t>& half = g < groups.size() / 2 ? yes : no;
            half.insert(half.end(), groups[g].begin(), groups[g].end());
        }
        auto node = std::make_shared<TransducerTree>();
        node->leaf = false;
        node->position = on_left ? -1 : 1;
        for (int32_t p : yes)
            node->phones.push_back(names[size_t(p)]);
        node->yes =
            Split(table, on_left ? yes : left, on_left ? right : yes, left_first, names, leaves);
        node->no =
            Split(table, on_left ? no : left, on_left ? right : no, left_first, names, leaves);
        return node;
    }
    auto leaf = std::make_shared<TransducerTree>();
    // Every remaining pair gives the same state here, so the first pair stands for all. Another
    // leaf may hold the same state, since groups that differ in one context can agree in others.
    leaf->position = table.at(left.front(), right.front());
    ++leaves;
    return leaf;
}

// The tied states of the tree's leaves, yes branch first: the order in
// which the writer numbers its alloarcs.
void LeafStates(TransducerTree const& tree, std::vector<int32_t>& out)
{
    if (tree.leaf) {
        out.push_back(tree.position);
        return;
    }
    LeafStates(*tree.yes, out);
    LeafStates(*tree.no, out);
}

bool Fail(std::string& error, std::string const& reason)
{
    error = reason;
    return false;
}

}  // namespace real_transducer
}  // namespace

// The checks come first because the later steps index by base, state and arc without testing
// again. out is cleared at the start, and a failure can leave it partly filled.
bool BuildRealTransducer(PhoneSet const& phones, RealTransducer& out, std::string& error)
{
    using real_transducer::Fail;
    out = RealTransducer();
    int32_t const bases = phones.base_count();
    int32_t const tied = phones.tied_state_count();
    if (phones.states_per_phone() != 3)
        return Fail(error, "the phones have " + std::to_string(phones.states_per_phone()) +
                               " states, the transducer's arcs three");
    // Alloarc numbers are 16-bit, a pronunciation's phone numbers bytes.
    if (tied < 1 || tied > 32767 || bases + 2 > 256)
        return Fail(error, std::to_string(tied) + " tied states or " + std::to_string(bases) +
                               " base phones do not fit the transducer's numbers");

    // SetArcTransitions passes arc / 3, a base number, as a phone number, which works only if base
    // b is itself phone b.
    for (int32_t b = 0; b < bases; ++b)
        if (b >= phones.phone_count() || phones.phone(b).base != b || phones.phone(b).left >= 0)
            return Fail(error, "phone " + std::to_string(b) + " is not base phone " +
                                   std::to_string(b) + " alone");

    // The arc of every tied state: the one base phone and state position of
    // all phones that use it.
    out.arc_of_state.assign(size_t(tied), -1);
    // Phones in context count too and reach the arc through their base. State 2 of a phone with
    // base 7 gives arc 3 * 7 + 2 = 23; 23 / 3 and 23 % 3 give both back.
    for (int32_t p = 0; p < phones.phone_count(); ++p) {
        std::vector<int32_t> const states = phones.tied_states(p);
        for (int32_t s = 0; s < int32_t(states.size()); ++s) {
            int32_t const t = states[size_t(s)];
            int32_t const arc = RealTransducerArc(phones.phone(p).base, s);
            int32_t& known = out.arc_of_state[size_t(t)];
            if (known >= 0 && known != arc)
                return Fail(error, "tied state " + std::to_string(t) + " belongs to two arcs (" +
                                       phones.base_name(known / 3) + " state " +
                                       std::to_string(known % 3) + " and " +
                                       phones.base_name(arc / 3) + " state " + std::to_string(s) +
                                       ")");
            known = arc;
        }
    }
    // A -1 left over means no phone uses the state; it would otherwise end up in alloarc_to_arc as
    // an arc number.
    for (int32_t t = 0; t < tied; ++t)
        if (out.arc_of_state[size_t(t)] < 0)
            return Fail(error, "tied state " + std::to_string(t) + " belongs to no arc");

    // The order of insertion makes the phone numbers, which have to agree with kRealBoundaryPhone,
    // kRealDDollarPhone and RealTransducerPhone.
    out.phones = {kRealBoundaryName, kRealDDollarName};
    for (int32_t b = 0; b < bases; ++b)
        out.phones.push_back(phones.base_name(b));
    out.silence_phone = RealTransducerPhone(phones.silence());
    out.arcs = 3 * bases;
    int32_t const total = int32_t(out.phones.size());

    TransducerRecipe recipe;
    recipe.phones = out.phones;
    auto runs = [](int32_t base) {
        return std::vector<ArcRun>{{RealTransducerArc(base, 0), 1},
                                   {RealTransducerArc(base, 1), 1},
                                   {RealTransducerArc(base, 2), 1}};
    };
    // One entry per transducer phone, in the order of recipe.phones. The silence arcs appear
    // twice, under D$ and under the silence base's own number.
    recipe.arcs.push_back({});
    recipe.arcs.push_back(runs(phones.silence()));
    for (int32_t b = 0; b < bases; ++b)
        recipe.arcs.push_back(runs(b));

    // Every context phone as the grammar front sees it: an edge (silence at
    // a word position of the edge) or a base phone.
    auto edge = [](int32_t p) { return p == kRealBoundaryPhone || p == kRealDDollarPhone; };
    std::vector<int32_t> all(static_cast<size_t>(total));
    for (int32_t p = 0; p < total; ++p)
        all[size_t(p)] = p;
    int32_t const sil = phones.silence();
    std::vector<int32_t> chosen(size_t(total) * size_t(total));
    // Trees are pushed by base and then by state, so tree 3b + s belongs to arc 3b + s.
    for (int32_t b = 0; b < bases; ++b) {
        for (int32_t l = 0; l < total; ++l)
            for (int32_t r = 0; r < total; ++r) {
                bool const begin = edge(l), end = edge(r);
                WordPosition const position = begin && end ? WordPosition::kSingle
                                              : begin      ? WordPosition::kBegin
                                              : end        ? WordPosition::kEnd
                                                           : WordPosition::kInternal;
                bool fallback = false;
                // Subtracting 2 undoes RealTransducerPhone. Phones 0 and 1 never get that far, as
                // edge has them replaced by silence. The entry's index is the one ContextTable::at
                // computes, so the states can be copied over position by position.
                chosen[size_t(l) * size_t(total) + size_t(r)] = ChooseTriphone(
                    phones, b, begin ? sil : l - 2, end ? sil : r - 2, position, fallback);
            }
        for (int32_t s = 0; s < 3; ++s) {
            real_transducer::ContextTable table;
            table.phones = total;
            table.states.resize(chosen.size());
            for (size_t i = 0; i < chosen.size(); ++i)
                table.states[i] = phones.tied_states(chosen[i])[size_t(s)];
            // The side asked first that gives fewer leaves.
            int32_t by_left = 0, by_right = 0;
            real_transducer::Tree const left_first =
                real_transducer::Split(table, all, all, true, out.phones, by_left);
            real_transducer::Tree const right_first =
                real_transducer::Split(table, all, all, false, out.phones, by_right);
            recipe.trees.push_back(by_left <= by_right ? left_first : right_first);
        }
    }
    if (!BuildTransducer(recipe, out.objects, error)) return false;

    // The writer numbers the leaves; the alloarcs are the tied states.
    std::vector<int32_t> leaf_states;
    // The trees are walked in the order BuildTransducer was given them, so leaf_states[k] is the
    // tied state of the leaf numbered k.
    for (real_transducer::Tree const& tree : recipe.trees)
        real_transducer::LeafStates(*tree, leaf_states);
    if (leaf_states.size() != out.objects.alloarc_to_arc.size())
        return Fail(error, "the writer numbered another count of leaves");
    // Node 0 is the header, changed further down. A node with iNoM 0 is taken as a leaf, with its
    // leaf number in iPositionM. If leaf 5 holds tied state 2, its position turns from 5 into 2,
    // and leaves with the same state come to share one alloarc.
    for (size_t n = 1; n < out.objects.nodes.size(); ++n) {
        Kado::TreeNode& node = out.objects.nodes[n];
        if (node.iNoM != 0) continue;
        size_t const k = size_t(node.iPositionM);
        int32_t const state = leaf_states[k];
        if (out.arc_of_state[size_t(state)] != out.objects.alloarc_to_arc[k])
            return Fail(error, "tied state " + std::to_string(state) +
                                   " is chosen on an arc it does not belong to");
        node.iPositionM = state;
    }
    // This changes the table's index from leaf number to tied state, so it has to wait until the
    // loop above has read the old one.
    out.objects.alloarc_to_arc.assign(out.arc_of_state.begin(), out.arc_of_state.end());
    // One phone of context on either side, asked or not: the decoder puts
    // the boundary phone to the left of a word.
    Kado::TreeNode& header = out.objects.nodes[0];
    header.iNoM = std::min(header.iNoM, -1);
    header.iYesM = std::max(header.iYesM, 1);
    // Packing comes last so that the packed objects carry the renumbered leaves and the widened
    // header.
    out.packed = PackTransducer(out.objects);
    return true;
}

// Both tables are built in local variables and moved into labeler after the last check, so a
// failure leaves labeler as it was.
bool SetArcTransitions(RealSpeechModel const& model, PhoneSet const& phones,
                       std::vector<TiedState> const& states, RealTransducer const& transducer,
                       LabelerModel& labeler, std::string& error)
{
    using real_transducer::Fail;
    if (states.size() != transducer.arc_of_state.size())
        return Fail(error, "the tied states and the transducer's alloarcs differ in number");
    TransitionMatrices const& m = model.transitions;
    std::vector<std::vector<float>> distributions;
    for (int32_t arc = 0; arc < transducer.arcs; ++arc) {
        int32_t const matrix = phones.phone(arc / 3).tmat;
        int32_t const row = arc % 3;
        // row + 1 has to be a valid column as well, because the step to the next state is read
        // from it.
        if (matrix < 0 || matrix >= m.matrices || row + 1 >= m.to || row >= m.from)
            return Fail(error, "arc " + std::to_string(arc) + " has no transition matrix row");
        // The sum runs over the whole row, though only the values for staying and for moving one
        // state on are kept. Row 0 with 3, 1, 0, 0 gives 0.75 and 0.25.
        double sum = 0.0;
        for (int32_t to = 0; to < m.to; ++to)
            sum += m.at(matrix, row, to);
        // The negated test also catches a sum that is not a number.
        if (!(sum > 0.0))
            return Fail(error, "transition matrix " + std::to_string(matrix) + " row " +
                                   std::to_string(row) + " is empty");
        double const self = m.at(matrix, row, row) / sum;
        double const next = m.at(matrix, row, row + 1) / sum;
        distributions.push_back({float(self), float(next)});
    }
    std::vector<int32_t> cpmapp;
    for (size_t t = 0; t < states.size(); ++t) {
        int32_t const arc = transducer.arc_of_state[t];
        if (states[t].matrix != phones.phone(arc / 3).tmat || states[t].position != arc % 3)
            return Fail(error, "tied state " + std::to_string(t) +
                                   " has another transition matrix or position than its arc " +
                                   std::to_string(arc));
        // Stored counting from 1: arc 0 becomes 1 and arc 23 becomes 24.
        cpmapp.push_back(arc + 1);
    }
    labeler.transition_model = std::move(distributions);
    labeler.cpmapp = std::move(cpmapp);
    return true;
}

// Returns the first match, so a special phone wins over a base phone of the same name.
int32_t RealTransducerPhoneNamed(RealTransducer const& transducer, std::string const& name)
{
    auto const it = std::find(transducer.phones.begin(), transducer.phones.end(), name);
    return it == transducer.phones.end() ? -1 : int32_t(it - transducer.phones.begin());
}

// The prefix has to be the one given to RealTransducerText, whose lines refer to the objects by
// it.
void AddRealTransducer(Kado::PackageBuilder& package, RealTransducer const& transducer,
                       std::string const& prefix)
{
    AddTransducer(package, transducer.packed, prefix);
}

std::string RealTransducerText(RealTransducer const& transducer, std::string const& section,
                               std::string const& prefix)
{
    std::string text;
    for (PackedObject const& object : transducer.packed)
        text += "package_translate." + section + ".BsfTrans_Files." + object.name + " = " + prefix +
                "." + object.name + ";\n";
    // A default-constructed transducer has silence phone -1 and gets no such line.
    if (transducer.silence_phone >= 0)
        text += section + ".BsfTrans.Special-Phones.Silence-Phone = \"" +
                transducer.phones[size_t(transducer.silence_phone)] + "\";\n";
    return text;
}

std::string RealStackLabelerText(std::string const& task)
{
    return task + ".labeler.rank_cutoff = " + std::to_string(kRealArcsPerFrame) + ";\n";
}

}  // namespace kado_tools
