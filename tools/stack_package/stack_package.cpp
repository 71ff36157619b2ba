// The writer of the baseform transducer's model objects.
#include "stack_package.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "error_kado.h"
#include "file_header_kado.h"
#include "packagemngr_kado.h"
#include "parameter_set_kado.h"

namespace kado_tools {

TransducerTree Leaf() { return TransducerTree(); }

// Everything is in host byte order, with the count as four raw bytes ahead of the floats. {0.5f,
// 2.0f} gives 12 bytes: the count 2, then the two floats.
std::string VectorFloatBytes(std::vector<float> const& values)
{
    int32_t const count = int32_t(values.size());
    std::string bytes(4 + 4 * values.size(), '\0');
    std::memcpy(&bytes[0], &count, 4);
    // An empty vector leaves just the zero count: there is no byte 4 to address and no data to
    // copy.
    if (!values.empty()) std::memcpy(&bytes[4], values.data(), 4 * values.size());
    return bytes;
}

// The values are packed as given. The unused element 0 is not added here, so the caller's vector
// must already hold it.
PackedObject RankProbObject(std::vector<float> const& probabilities)
{
    return PackedObject{"rank_prob_file", "vector_float", VectorFloatBytes(probabilities)};
}

// The size is not checked against a square: for 2 arcs the caller passes all 3 * 3 = 9 factors.
PackedObject TailObject(std::vector<float> const& factors)
{
    return PackedObject{"tail_file", "vector_float", VectorFloatBytes(factors)};
}

// Takes both subtrees by value and moves them behind shared pointers to const, so copying the
// returned node shares its subtrees instead of duplicating them.
TransducerTree Ask(int position, std::vector<std::string> phones, TransducerTree yes,
                   TransducerTree no)
{
    TransducerTree node;
    node.leaf = false;
    node.position = position;
    node.phones = std::move(phones);
    node.yes = std::make_shared<TransducerTree const>(std::move(yes));
    node.no = std::make_shared<TransducerTree const>(std::move(no));
    return node;
}

namespace {

// Lays the trees out as the node table.
class TreeWriter {
public:
    // Keeps references to both arguments, which must outlive the writer.
    TreeWriter(std::map<std::string, int> const& phones, TransducerObjects& objects)
        : phonesM(phones), objectsM(objects)
    {}

    // The index of the tree's first node; false with the reason.
    bool write(TransducerTree const& tree, int arc, int& index, std::string& error)
    {
        // The node's place is taken before its children are written, which puts a parent ahead of
        // its subtrees. If the first tree is a single question, the header is node 0, the question
        // node 1, the yes leaf node 2 and the no leaf node 3.
        index = int(objectsM.nodes.size());
        objectsM.nodes.push_back(Kado::TreeNode());
        if (tree.leaf) {
            // In a leaf iPositionM is the alloarc number, the leaf's place in alloarc_to_arc, so
            // it has to be read before the push_back below.
            objectsM.nodes[size_t(index)].iPositionM = int32_t(objectsM.alloarc_to_arc.size());
            objectsM.alloarc_to_arc.push_back(int16_t(arc));
            return true;
        }
        if (!tree.yes || !tree.no) {
            error = "a question without both branches";
            return false;
        }
        std::vector<int> set;
        for (std::string const& name : tree.phones) {
            auto found = phonesM.find(name);
            if (found == phonesM.end()) {
                error = "a question asks for the unknown phone '" + name + "'";
                return false;
            }
            set.push_back(found->second);
        }
        // Sorted and without repeats, the set is a canonical key: asking for {B, A, A} and for {A,
        // B} gives the same question. The position is not part of the key, so one question number
        // can serve several positions.
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        auto known = questionsM.find(set);
        int const question = known != questionsM.end() ? known->second : int(questionsM.size());
        if (known == questionsM.end()) {
            questionsM[set] = question;
            orderM.push_back(set);
        }
        // Both bounds start at 0, so the range kept for the header includes the converted phone
        // itself. Trees that ask only at -2 and -1 give the range -2 .. 0.
        lowestM = std::min(lowestM, tree.position);
        highestM = std::max(highestM, tree.position);
        int yes = 0;
        int no = 0;
        if (!write(*tree.yes, arc, yes, error) || !write(*tree.no, arc, no, error)) return false;
        // The reference is taken only after the recursion: the push_backs in there can reallocate
        // the node vector and would leave an earlier reference dangling.
        Kado::TreeNode& node = objectsM.nodes[size_t(index)];
        node.iNoM = no;
        node.iYesM = yes;
        node.iQuestionM = question;
        node.iPositionM = tree.position;
        return true;
    }

    // The question table and the header.
    void finish(int phones, int trees)
    {
        // Call once after the last tree, when the questions and the position range are complete.
        // Each question has a row of one byte per phone; with 3 phones, phone 2 in question 1 sets
        // byte 1 * 3 + 2 = 5.
        objectsM.questions.assign(orderM.size() * size_t(phones), 0);
        for (size_t q = 0; q < orderM.size(); ++q)
            for (int p : orderM[q])
                objectsM.questions[q * size_t(phones) + size_t(p)] = 1;
        // Node 0 belongs to no tree: its fields hold the lowest and highest position, the number
        // of questions and the number of arcs. It must have been pushed before the first tree was
        // written.
        Kado::TreeNode& header = objectsM.nodes[0];
        header.iNoM = lowestM;
        header.iYesM = highestM;
        header.iQuestionM = int32_t(orderM.size());
        header.iPositionM = trees;
    }

private:
    std::map<std::string, int> const& phonesM;
    TransducerObjects& objectsM;
    std::map<std::vector<int>, int> questionsM;
    std::vector<std::vector<int>> orderM;
    int lowestM = 0;
    int highestM = 0;
};

template <class T>
void Put(std::string& bytes, T value)
{
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.append(raw, sizeof(T));
}

template <class T>
std::string PackVector(std::vector<T> const& values)
{
    std::string bytes;
    // An empty vector packs to four zero bytes. Otherwise the elements follow the count without
    // padding, in host order.
    Put<int32_t>(bytes, int32_t(values.size()));
    for (T const& v : values)
        Put<T>(bytes, v);
    return bytes;
}

// The width of the numbers of a packed object type (a tree node is four
// int32).
size_t NumberWidth(std::string const& type)
{
    if (type == "vector_char") return 1;
    if (type == "vector_short") return 2;
    return 4;
}

// Appends value (width bytes, host order) in the given byte order.
void PutOrdered(std::string& out, char const* value, size_t width, bool little)
{
    // Little keeps the bytes as they lie in memory, big reverses them: 02 00 00 00 comes out as 00
    // 00 00 02.
    for (size_t i = 0; i < width; ++i)
        out.push_back(value[little ? i : width - 1 - i]);
}

}  // namespace

bool BuildTransducer(TransducerRecipe const& recipe, TransducerObjects& objects, std::string& error)
{
    // A reused object keeps nothing of an earlier recipe. After a failure it holds whatever was
    // built up to that point.
    objects = TransducerObjects();
    std::map<std::string, int> numbers;
    for (size_t p = 0; p < recipe.phones.size(); ++p) {
        std::string const& name = recipe.phones[p];
        // emplace refuses a second phone of the same name, which would make the lookup in
        // questions ambiguous. An inner NUL would split one name into two in the spellings.
        if (name.empty() || name.find('\0') != std::string::npos ||
            !numbers.emplace(name, int(p)).second) {
            error = "phone names must be distinct, not empty and without NUL";
            return false;
        }
        objects.spellings += name;
        objects.spellings.push_back('\0');
    }
    if (recipe.phones.empty() || recipe.arcs.size() > recipe.phones.size()) {
        error = "no phones, or arc lists for more phones than there are";
        return false;
    }
    if (recipe.spell_map) {
        for (size_t p = 0; p < recipe.phones.size(); ++p)
            objects.spell_map.push_back(int32_t(p));
        // strcmp compares unsigned bytes, and distinct names leave no ties, so the order is
        // unique. Phones "B", "A" give the map 1, 0.
        std::sort(objects.spell_map.begin(), objects.spell_map.end(), [&](int32_t a, int32_t b) {
            return std::strcmp(recipe.phones[size_t(a)].c_str(), recipe.phones[size_t(b)].c_str()) <
                   0;
        });
    }

    // The arcs: as many as there are trees or arcs named.
    int arcs = int(recipe.trees.size());
    // An arc named in a list is counted even when it has no tree: with 2 trees and a highest arc
    // of 4 there are 5 arcs, 2 to 4 without a tree.
    for (std::vector<ArcRun> const& runs : recipe.arcs)
        for (ArcRun const& run : runs)
            arcs = std::max(arcs, run.arc + 1);
    for (size_t p = 0; p < recipe.phones.size(); ++p) {
        std::vector<ArcRun> runs = p < recipe.arcs.size() ? recipe.arcs[p] : std::vector<ArcRun>();
        if (runs.size() > 3) {
            error = "more than three groups for phone " + recipe.phones[p];
            return false;
        }
        // The added groups have the default arc -1, so the phone ends up with exactly three.
        runs.resize(3);
        int previous = -1;
        for (ArcRun const& run : runs) {
            // Two neighbouring groups with the same arc would form one unbroken run in the flat
            // list, so they are refused. Neighbouring slots without arc are allowed.
            if (run.arc < -1 || (run.arc >= 0 && (run.length < 1 || run.arc == previous))) {
                error = "a bad group for phone " + recipe.phones[p];
                return false;
            }
            // A slot without arc takes one entry whatever its length says. Arc 4 with length 2 and
            // arc 5 with length 1 give 4, 4, 5, -1.
            for (int i = 0; i < (run.arc < 0 ? 1 : run.length); ++i)
                objects.phone_to_arcs.push_back(int16_t(run.arc));
            previous = run.arc;
        }
    }

    TreeWriter writer(numbers, objects);
    // With the header at node 0 no tree can start there, which leaves root 0 free to mean no tree.
    objects.nodes.push_back(Kado::TreeNode());  // the header
    for (int a = 0; a < arcs; ++a) {
        std::shared_ptr<TransducerTree const> tree =
            size_t(a) < recipe.trees.size() ? recipe.trees[size_t(a)] : nullptr;
        int root = 0;
        if (tree && !writer.write(*tree, a, root, error)) return false;
        // An arc without a tree still gets its entry, so roots stays indexed by arc number.
        objects.roots.push_back(root);
    }
    writer.finish(int(recipe.phones.size()), arcs);
    return true;
}

std::vector<PackedObject> PackTransducer(TransducerObjects const& objects)
{
    std::vector<PackedObject> packed;
    std::vector<char> spellings(objects.spellings.begin(), objects.spellings.end());
    packed.push_back({"Phone_Spellings", "vector_char", PackVector(spellings)});
    if (!objects.spell_map.empty())
        packed.push_back({"Phone_SpellMap", "vector_int", PackVector(objects.spell_map)});
    packed.push_back({"Alloarc2Arc", "vector_short", PackVector(objects.alloarc_to_arc)});
    packed.push_back({"Questions", "vector_char", PackVector(objects.questions)});
    std::string nodes;
    // The count is in nodes, not in numbers. The fields go out one by one in a fixed order, 16
    // bytes a node, whatever the layout of TreeNode.
    Put<int32_t>(nodes, int32_t(objects.nodes.size()));
    for (Kado::TreeNode const& node : objects.nodes) {
        Put<int32_t>(nodes, node.iNoM);
        Put<int32_t>(nodes, node.iYesM);
        Put<int32_t>(nodes, node.iQuestionM);
        Put<int32_t>(nodes, node.iPositionM);
    }
    packed.push_back({"Decision_Tree", "vector_bsftrans_treenode", nodes});
    packed.push_back({"Tree_Roots", "vector_int", PackVector(objects.roots)});
    packed.push_back({"Phone2Arcs", "vector_short", PackVector(objects.phone_to_arcs)});
    return packed;
}

void AddTransducer(Kado::PackageBuilder& package, std::vector<PackedObject> const& packed,
                   std::string const& prefix)
{
    for (PackedObject const& object : packed) {
        std::string const name = prefix.empty() ? object.name : prefix + "." + object.name;
        package.copyComponent("LIST", object.bytes.data(), int(object.bytes.size()), name.c_str());
    }
}

void InsertPackedEntries(Kado::ParameterSet& params, std::vector<PackedObject> const& packed,
                         std::string const& prefix)
{
    for (PackedObject const& object : packed) {
        std::string const key = prefix.empty() ? object.name : prefix + "." + object.name;
        // Only the pointer is entered, so changing the object's bytes afterwards can leave the
        // entry stale.
        params.insert(key + ".data", "void*", static_cast<void const*>(object.bytes.data()));
        params.insert(key + ".length", int(object.bytes.size()));
    }
}

std::string ObjectFileBytes(PackedObject const& object, bool little)
{
    std::ostringstream header;
    Kado::write_header(header, object.type, 1, little, nullptr, nullptr);
    std::string out = header.str();
    std::string const& bytes = object.bytes;
    // Without a complete count there is nothing to reorder, and the result is the header alone.
    if (bytes.size() < 4) return out;
    PutOrdered(out, bytes.data(), 4, little);  // the count
    size_t const width = NumberWidth(object.type);
    // Each number is reordered by itself at its type's width. A tail shorter than one number is
    // left out.
    for (size_t at = 4; at + width <= bytes.size(); at += width)
        PutOrdered(out, bytes.data() + at, width, little);
    return out;
}

bool WriteTransducerFiles(std::vector<PackedObject> const& packed, std::string const& dir,
                          bool little, Kado::ParameterSet& params, std::string const& prefix,
                          std::string& error)
{
    for (PackedObject const& object : packed) {
        std::string const path = dir + "/" + object.name + ".obj";
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        std::string const bytes = ObjectFileBytes(object, little);
        file.write(bytes.data(), std::streamsize(bytes.size()));
        // Closing before the test lets a failed flush show in the stream state, just as a failed
        // open does.
        file.close();
        if (!file) {
            // The files and entries of the objects before this one stay in place.
            error = "cannot write " + path;
            return false;
        }
        params.insert(prefix.empty() ? object.name : prefix + "." + object.name, path);
    }
    return true;
}

void TransducerPackage::load(std::vector<PackedObject> const& packed, std::string const& prefix)
{
    Kado::PackageBuilder package;
    AddTransducer(package, packed, prefix);
    // The image is held as 32-bit words, hence the division by 4; the manager is given the size in
    // bytes again.
    image.assign(size_t(package.size()) / 4, 0u);
    package.dump(image.data(), package.size());
    params = Kado::ParamSet();
    Kado::PackageMngr manager(image.data(), image.size() * 4);
    manager.extractParam(params, "");
    // The value is the address of this object's own builder, so a copied or moved package would
    // still point at the old one. The cast to ObjectBuilderItf comes first because a void pointer
    // must be turned back into the same type it was made from.
    for (char const* key : {"package.object_builder", "*.package.object_builder"})
        params.insert(key, Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
}

}  // namespace kado_tools
