// The grammar search: any number of compiled grammars ("vocabularies"), each
// under a handle the caller chooses and searched by its own Viterbi core,
// all enabled grammars advanced together over the same frames.  The
// controller owns the trace arena and the page table the cores share, the
// lattice builder, the merged lattice, the n-best objects, the background
// confidence and the confidence map.
//
// Per segment: open_segment marks the arena and starts every enabled
// grammar's utterance; process_frames prepares each frame once and advances
// every enabled core by it in enabling order, then decides whether the
// utterance ends (the best-scoring grammar's trailing silence, agreed by the
// speech detector when one is connected); get_result assembles and keeps
// the result; close_segment rewinds the arena.  A segment opened again
// before its close (a grammar enabled during an utterance) keeps the mark
// of its first opening, so that the close rewinds the whole utterance.
#ifndef KADO_MULTI_TELEVIT_KADO_H
#define KADO_MULTI_TELEVIT_KADO_H

#include <list>
#include <string>
#include <vector>

#include "ArcGraph.h"
#include "ViteCore.h"
#include "align_ctrl_kado.h"
#include "background_confidence_kado.h"
#include "basic_search_result.h"
#include "chunkalloc.h"
#include "det_nbest_impl_kado.h"
#include "dictionary_lexeme_kado.h"
#include "front_end_itf_kado.h"
#include "mergelattice.h"
#include "object_builder_itf_kado.h"
#include "obs_model_itf_kado.h"
#include "piecewise_linear_map.h"
#include "rarray_kado.h"
#include "search_itf_kado.h"
#include "televit_lattice_builder.h"
#include "trans_model_itf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// One grammar: its graph (and garbage mini-graph) with their object
// handles, its core, its dictionary, and its own result and lattice.  The
// enabled list holds copies that share the pointers of the defined record.
class TelevitVocabulary {
public:
    std::string name;
    int32_t handle = 0;
    ViteCore* core = nullptr;
    BasicSearchResult<float> result;
    BasicLattice<float> lattice;
    DictionaryLexeme<short>* dictionary = nullptr;
    ArcGraph* graph = nullptr;
    ObjectBuilderHandle* graphHandle = nullptr;
    ArcGraph* miniGraph = nullptr;
    ObjectBuilderHandle* miniGraphHandle = nullptr;
};

class MultiTelevit : public SearchCtrl<float> {
public:
    // scores drives the frame loop and acModel is every core's model; both
    // must outlive the controller.  background and align go to the
    // background confidence; spdetStatus may be null.  None is owned.
    MultiTelevit(ParamSet const& params, ObsModelItfBase* scores, AcModelItf<float>* acModel,
                 ObsModelItfBase* background, AlignCtrl* align, FrontEndItf<float>* spdetStatus);
    MultiTelevit(MultiTelevit const&) = delete;
    MultiTelevit& operator=(MultiTelevit const&) = delete;
    ~MultiTelevit() override;

    // ---- Frames and results.
    int process_frames(int maxFrames, bool blocking) override;
    bool get_result(SearchResult<float>& result, int nbest) override;

    // ---- Grammars.
    bool define_vocabulary(int handle, ParamSet const& params, ParamSet& unused) override;
    bool unload_vocabulary(int handle, ParamSet const& unused) override;
    bool enable_vocabulary(int handle, ParamSet const& unused, int weight,
                           int totalWeight) override;
    bool disable_vocabulary(int handle) override;
    bool disable_all() override;
    // Prints nothing: false.
    bool print_lattice(ParamSet const& params) override;
    bool get_dictionary(int handle, Dictionary<short>*& dictionary) override;
    // The values of the grammar searches' keys (ViteCore::check_params),
    // the confidence weights (finite numbers) and each list of the
    // confidence map (ascending finite positions, finite values).
    bool check_params(ParamSet const& params) override;
    // The value in force of a key the controller keeps from one segment to
    // the next (its construction's set with the segments merged in); false
    // for a key it holds no value of.
    bool get_segment_value(std::string const& name, std::string& value) const override;

    // ---- Segments.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override;
    // One process_frames(0, false): 1 after frames, -1 at the end (finished
    // from then on), 0 when no frame was ready, -2 on error.
    StatusCode compute(bool single, bool blocking) override;
    int get_buffered_frame_count() override;
    ParamSet* get_properties() override { return &propertiesM; }
    ParamSet const* get_properties() const override { return &propertiesM; }

    // The first enabled grammar's best path into result; 1 (0 without an
    // enabled grammar).
    int get_current_result(SearchResult<float>& result);

    // ---- The controller's data.
    Logger searchLoggerM;
    std::list<TelevitVocabulary> definedVocabsM;
    std::list<TelevitVocabulary> enabledVocabsM;  // in enabling order
    ParamSet paramsM;                             // construction's set, segments merged in
    ParamSet propertiesM;                         // stays empty
    ObsModelItf<float>* obsModelM;
    AcModelItf<float>* acModelM;
    FrontEndItf<float>* spdetStatusM;
    BackGroundConfidence bgConfidenceM;
    float bgWeightM;
    PiecewiseLinearMap confMapM;
    ChunkAlloc arenaM;
    bool arenaMarkedM = false;  // a segment's mark is on the arena
    TelevitLatticeBuilder latticeBuilderM;
    MergeLattice mergeM;
    DetNbest<LexVocabNorm> vocabNbestM;
    DetNbest<MergeVocabNorm> mergeNbestM;
    BasicSearchResult<float> resultM;
    KadoLx::vector<DataStatus> frameStatusM;  // per frame of the segment
    Logger confLoggerM;
    VirtMap* virtMapM;
    int32_t nbestModeM;
    bool lmContextModeM;
    bool computeIncompletePathM;
    bool usePrecedenceM;
    int32_t nbestSizeM;
    int32_t frameIndexM;
    int32_t spdetSilenceM;  // frames since the detector's last ok frame
    int32_t stopReasonM;    // 0 open, 1 running, 2 firm-up, 3 end of data
    int32_t finishedM;
    bool resultCurrentM;
    ViteCoreShareData shareDataM;
    std::vector<float> spdetFrameM;  // one detector frame, read and discarded

private:
    // Records "Failed to initialize ArcGraph" with the reason of the part
    // that failed (the object builder's or the graph's own), code -1.
    void graph_failed(ErrorInfo const& reason);
    TelevitVocabulary* find_defined(int handle);
    TelevitVocabulary* find_enabled(int handle);
    // Destroys what a record owns and gives its handles back.
    void destroy_record(TelevitVocabulary& record);
    // The mini-graph's fitness for the mini-search: no external labels,
    // leaves of the model, a first final state that does not emit.
    bool mini_graph_fits(ArcGraph& mini);
    // Moves the start of words over frames without valid data; a transparent
    // word interrupted by such frames is split.
    void fill_holes(TelevitVocabulary& vocab);
    // The best path first, then the other hypotheses by score.
    void plain_assembly(TEHeapSort<NbestSortStruct>& heap, TelevitVocabulary* best, int n);
    // Every phrase once per grammar that produced it, duplicates dropped;
    // false (error recorded) when the best path cannot be matched.
    bool precedence_assembly(TEHeapSort<NbestSortStruct>& heap, TelevitVocabulary* best, int n);
    void compute_confidences(TelevitVocabulary* best);
    // The merged spelling numbers of hypothesis hyp of a grammar result.
    void merged_words(BasicSearchResult<float>& result, int hyp, KadoLx::vector<int>& out);
    // Fails the assembly: error recorded, result emptied.
    void fail_assembly(char const* text);
    bool full_assembly(int nbest);
};

// The smaller of a and b (b when equal).
int mymin(int a, int b);

}  // namespace Kado

#endif
