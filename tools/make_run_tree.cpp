// make_run_tree: writes a run tree for the engine server (asrengine): its
// configuration, our audio library, a user database with one user, the
// language and task records over the converted public US-English model,
// the grammar packages and the recordings to play.
//
//   make_run_tree --out TREE --package DIR [--autokill SECONDS|false]
//                 [--model MODEL_DIR] [--data DATA_DIR] [--audio-library SO]
//                 [--dictation DICTATION_DIR] [--listen ADDRESS]
//   make_run_tree --out TREE --tone DIR [--autokill SECONDS|false]
//                 [--audio-library SO] [--listen ADDRESS]
//
// DIR holds real_speech.pkg and real_speech.mel (made by
// real_speech_convert).  The tree:
//   bin/engine.cfg             variables inside TREE (saved audio as 16-bit
//                              samples), the services (the
//                              address listened on from --listen, the
//                              loopback address 127.0.0.1 by default), the
//                              defaults (autokill_engine from --autokill,
//                              false by default), the audio settings
//   bin/asrengine_log.properties the logging toolkit's records go to
//                              rw/temp/toolkit.log
//   bin/audlinux.so            our audio library (default: the build tree's)
//   rw/users/u1/u1.uid, e1.eid user u1, enrollment e1 of EnUs
//   rw/temp                    the run directory
// The records, the configuration and rw/ with everything in it are the
// server's user's alone (files 0600, folders 0700).
//   vocabs/langs/EnUs/EnUs.lid the language (code page 1252)
//   vocabs/langs/EnUs/tasks/t1.tid with t1.par (whole-utterance mean
//                              normalisation), real_speech.pkg and .mel
//   grammars/cards.gpk, goforward.gpk, cards_loop.gpk
//   audio/                     copies of the recordings, the playlists
//                              cards.txt and goforward.txt, and
//                              transcriptions.txt ("name<TAB>words")
// With --dictation, DICTATION_DIR holds what PrepareDictation made there
// (the wrap package of both searches, the trigram's store, the dictation
// vocabulary), and the tree gains the stack decoder's part:
//   vocabs/langs/EnUs/tasks/t2.tid with t2.par (as t1.par), the wrap
//                              package real_speech_stack.pkg and its filter
//                              file
//   grammars/dictation.gpk     the dictation vocabulary with the trigram
//                              ("slm_stack"; its store a member)
//   grammars/cards_stack.gpk   the cards grammar ("fsg_stack")
//   audio/                     the read sentences of the test data's
//                              "librivox" folder too, and stack.txt: the
//                              read sentences with dictation.gpk, then the
//                              cards recordings with cards_stack.gpk, as a
//                              list of engine_client's (its #dictation,
//                              #grammar and #ref lines)
// The server serves one task of a language in its life: a client of t2
// needs a server that has not served t1.
// With --tone, the tone language's tree instead: DIR holds what
// tone_model_gen and grammar_package made there (tone.pkg, isolated.gpk,
// sequence.gpk); the language Tone (code page 1252) with task t1 over
// tone.pkg, enrollment e1 of Tone at 8000 Hz, grammars/isolated.gpk and
// sequence.gpk, and generated utterances in audio/ (WAV, 8 kHz): ten single
// words (playlist isolated.txt) and five sequences (sequence.txt), the words
// said in transcriptions.txt.
// The server is started with "asrengine '' TREE/bin/engine.cfg" (or with
// asrengine copied into TREE/bin); clients find it through the port or the
// autostart segment of TREE/rw/temp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "real_speech.h"
#include "real_speech_dictation.h"
#include "real_speech_server.h"
#include "real_speech_stack.h"
#include "speech_set.h"
#include "tone_language.h"

namespace {

char const kUsage[] =
    "usage: make_run_tree --out TREE --package DIR [--autokill SECONDS|false]\n"
    "                     [--model MODEL_DIR] [--data DATA_DIR] [--audio-library SO]\n"
    "                     [--dictation DICTATION_DIR] [--listen ADDRESS]\n"
    "\n"
    "       make_run_tree --out TREE --tone DIR [--autokill SECONDS|false]\n"
    "                     [--audio-library SO] [--listen ADDRESS]\n"
    "\n"
    "Writes the engine server's run tree TREE over the converted public model\n"
    "of DIR (real_speech.pkg, real_speech.mel), or over the tone language's\n"
    "package and grammar packages of DIR (tone.pkg, isolated.gpk, sequence.gpk).\n"
    "With --dictation, the stack decoder's task t2 over the wrap package of\n"
    "DICTATION_DIR (made by PrepareDictation), its dictation and cards grammar\n"
    "packages, the read sentences and the client list audio/stack.txt.\n"
    "The server listens on ADDRESS (an IPv4 address; 127.0.0.1 unless given,\n"
    "0.0.0.0 for every address).\n";

std::string ProgramFolder()
{
    char path[4096];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string const self(path, size_t(n));
    return self.substr(0, self.rfind('/'));
}

bool MakeDirs(std::string const& path, std::string& error)
{
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') partial = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += part + "/";
        if (mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST) {
            error = "cannot make " + partial + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool WriteText(std::string const& path, std::string const& text, std::string& error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool CopyFile(std::string const& from, std::string const& to, std::string& error)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        error = "cannot read " + from;
        return false;
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    if (!out) {
        error = "cannot write " + to;
        return false;
    }
    return true;
}

std::string BaseName(std::string const& path) { return path.substr(path.rfind('/') + 1); }

// The records and the run directory are the server's alone: another user
// of the host who could read a record could also lock it, and one who
// could open the run directory could lock that.  Folders 0700, files 0600.
bool MakePrivate(std::vector<std::string> const& paths, std::string& error)
{
    for (std::string const& path : paths) {
        struct stat status;
        if (stat(path.c_str(), &status) != 0) continue;
        mode_t const mode = S_ISDIR(status.st_mode) ? 0700 : 0600;
        if (chmod(path.c_str(), mode) != 0) {
            error = "cannot restrict " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// What MakePrivate restricts in the tree: the run directory, the user
// database, the configuration and the language and task records.
std::vector<std::string> PrivatePaths(std::string const& tree, std::string const& language)
{
    std::string const langDir = tree + "/vocabs/langs/" + language;
    return {tree + "/rw",
            tree + "/rw/temp",
            tree + "/rw/users",
            tree + "/rw/users/u1",
            tree + "/rw/users/u1/u1.uid",
            tree + "/rw/users/u1/e1.eid",
            tree + "/bin/engine.cfg",
            langDir + "/" + language + ".lid",
            langDir + "/tasks/t1.tid",
            langDir + "/tasks/t1.par",
            langDir + "/tasks/t2.tid",
            langDir + "/tasks/t2.par"};
}

// A positive number of seconds or "false".
bool ValidAutokill(std::string const& value)
{
    if (value == "false") return true;
    if (value.empty() || value.size() > 6) return false;
    for (char c : value)
        if (c < '0' || c > '9') return false;
    return true;
}

// A mono 16-bit PCM WAV file.
std::string WavImage(std::vector<int16_t> const& samples, int rate)
{
    auto le32 = [](uint32_t v) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i)
            out[size_t(i)] = char((v >> (8 * i)) & 0xff);
        return out;
    };
    auto le16 = [](uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    uint32_t const data = uint32_t(samples.size() * 2);
    std::string out = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                      le32(uint32_t(rate)) + le32(uint32_t(rate) * 2) + le16(2) + le16(16) +
                      "data" + le32(data);
    for (int16_t v : samples)
        out += le16(uint16_t(v));
    return out;
}

// The tone language's records, grammars and generated utterances.
bool ToneTree(std::string const& tree, std::string const& dir, std::string& error)
{
    std::string const language = kado_tools::kToneLanguageName;
    std::string const langDir = tree + "/vocabs/langs/" + language;
    std::string const tasks = langDir + "/tasks";
    std::string const audio = tree + "/audio";
    if (!MakeDirs(tasks, error) || !MakeDirs(tree + "/grammars", error) ||
        !MakeDirs(audio, error) ||
        !WriteText(tree + "/rw/users/u1/e1.eid",
                   "Enroll:\n\tLanguage = " + language +
                       "\n\tSample_Rate = " + std::to_string(kado_tools::kToneRate) + "\n",
                   error) ||
        !WriteText(langDir + "/" + language + ".lid",
                   "Info:\n\tDescription = Tones\n\tCodepage = 1252\n", error) ||
        !WriteText(tasks + "/t1.tid",
                   "Info:\n\tLanguage = " + language + "\nFiles:\n\tKado-Package = tone.pkg\n",
                   error) ||
        !CopyFile(dir + "/tone.pkg", tasks + "/tone.pkg", error) ||
        !CopyFile(dir + "/isolated.gpk", tree + "/grammars/isolated.gpk", error) ||
        !CopyFile(dir + "/sequence.gpk", tree + "/grammars/sequence.gpk", error))
        return false;
    // The language of tone_model_gen's default seed.
    kado_tools::ToneLanguage const tone = kado_tools::MakeToneLanguage(1);
    kado_tools::ToneConditions const conditions;
    int const words = int(tone.words.size());
    std::string lists[2], transcriptions;
    for (int k = 0; k < 15; ++k) {
        bool const isolated = k < 10;
        std::vector<int> said;
        for (int w = 0; w < (isolated ? 1 : 2 + k % 4); ++w)
            said.push_back((k * 7 + w * 3) % words);
        kado_tools::ToneUtterance const u =
            kado_tools::GenerateToneUtterance(tone, said, conditions, 500 + uint64_t(k));
        char name[32];
        std::snprintf(name, sizeof name, "%s_%02d.wav", isolated ? "isolated" : "sequence", k);
        if (!WriteText(audio + "/" + name, WavImage(u.samples, kado_tools::kToneRate), error))
            return false;
        lists[isolated ? 0 : 1] += std::string(name) + "\n";
        std::string text;
        for (int w : said)
            text += (text.empty() ? "" : " ") + tone.words[size_t(w)].spelling;
        transcriptions += std::string(name) + "\t" + text + "\n";
    }
    return WriteText(audio + "/isolated.txt", lists[0], error) &&
           WriteText(audio + "/sequence.txt", lists[1], error) &&
           WriteText(audio + "/transcriptions.txt", transcriptions, error);
}

// An address the server can listen on: dotted IPv4.
bool ValidAddress(std::string const& address)
{
    struct in_addr parsed;
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

std::string Configuration(std::string const& tree, std::string const& autokill,
                          std::string const& listen)
{
    std::string out = "Variables:\n";
    struct {
        char const* name;
        std::string value;
    } const variables[] = {
        {"SPCH_ROOT", tree},
        {"SPCH_BIN", tree + "/bin"},
        {"SPCH_RW", tree + "/rw"},
        {"SPCH_RUN", tree + "/rw/temp"},
        {"SPCH_USERS", tree + "/rw/users"},
        {"SPCH_RO", tree + "/vocabs"},
        {"SPCH_LOG", tree + "/rw/temp"},
        {"SPCH_TRN", tree + "/rw/temp"},
        // Saved audio as the samples were heard (16-bit, at the engine's
        // rate, after a 16-byte header) rather than companded.
        {"SPCH_PCMFMT", "16bit"},
    };
    for (auto const& v : variables)
        out += std::string("\t") + v.name + " = " + v.value + "\n";
    out += "\nservices:\n\trecognize = true\n\tdatabase = true\n\tlisten_address = " + listen +
           "\n"
           "\ndefaults:\n\tdiscard_session_data = true\n\tautokill_engine = " +
           autokill +
           "\n\tbackup_engine_logs = 0\n"
           "\naudio:\n\tzero_based_utterances = 1\n";
    return out;
}

// The stack decoder's part of the tree (--dictation): task t2, the two
// grammar packages, the read sentences and the client's list; the read
// sentences' lines are added to transcriptions.
bool StackTree(std::string const& tree, std::string const& model, std::string const& data,
               std::string const& dictation, std::vector<kado_tools::Recording> const& recordings,
               std::string& transcriptions, std::string& error)
{
    std::string const tasks = tree + "/vocabs/langs/" + kado_tools::kRealLanguage + "/tasks";
    std::string const grammars = tree + "/grammars";
    std::string const audio = tree + "/audio";
    std::string const package = kado_tools::kRealStackPackageFile;
    std::vector<kado_tools::DictationFile> sentences;
    if (!WriteText(tasks + "/t2.tid",
                   "Info:\n\tLanguage = " + std::string(kado_tools::kRealLanguage) +
                       "\nFiles:\n\tKado-Package = " + package + "\n\tKado-Parameters = t2.par\n",
                   error) ||
        !CopyFile(dictation + "/" + package, tasks + "/" + package, error) ||
        !CopyFile(dictation + "/" + kado_tools::kRealMelFilterFile,
                  tasks + "/" + kado_tools::kRealMelFilterFile, error) ||
        !kado_tools::WriteStackServerGrammars(model, data, dictation, grammars, error) ||
        !kado_tools::ListLibriVox(data, sentences, error))
        return false;
    // The parameters of the direct runs (the dictation's and the cards
    // grammar's), the package's filter file beside it.
    Kado::ParamSet params = kado_tools::RecordingParams();
    params.insert("package_file", package);
    std::ostringstream text;
    params.print(text);
    if (!WriteText(tasks + "/t2.par", text.str(), error)) return false;
    // The read sentences first: the engine's own run (DirectStackRun) has
    // them in this order.
    std::string list = "#dictation " + grammars + "/" + kado_tools::kDictationServerGrammar + "\n";
    for (kado_tools::DictationFile const& f : sentences) {
        std::string const name = BaseName(f.path);
        if (!CopyFile(f.path, audio + "/" + name, error)) return false;
        std::string const words = kado_tools::JoinWords(f.reference);
        list += "#ref " + words + "\n" + name + "\n";
        transcriptions += name + "\t" + words + "\n";
    }
    list += "#grammar " + grammars + "/" + kado_tools::kCardsStackServerGrammar + "\n";
    for (kado_tools::Recording const& r : recordings) {
        if (r.grammar != kado_tools::SpeechGrammar::kCards) continue;
        list += "#ref " + kado_tools::JoinWords(r.reference) + "\n" + BaseName(r.path) + "\n";
    }
    return WriteText(audio + "/stack.txt", list, error);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string out, package_dir, tone_dir, dictation_dir, autokill = "false";
    std::string listen = "127.0.0.1";
    std::string model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
    std::string audio_library = ProgramFolder() + "/../audio_library/audlinux.so";
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (i + 1 >= argc) {
            std::cerr << kUsage;
            return 2;
        }
        std::string const value = argv[++i];
        if (a == "--out") {
            out = value;
        } else if (a == "--package") {
            package_dir = value;
        } else if (a == "--tone") {
            tone_dir = value;
        } else if (a == "--dictation") {
            dictation_dir = value;
        } else if (a == "--autokill") {
            autokill = value;
        } else if (a == "--listen") {
            listen = value;
        } else if (a == "--model") {
            model = value;
        } else if (a == "--data") {
            data = value;
        } else if (a == "--audio-library") {
            audio_library = value;
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (out.empty() || package_dir.empty() == tone_dir.empty() || !ValidAutokill(autokill) ||
        !ValidAddress(listen) || (!dictation_dir.empty() && !tone_dir.empty())) {
        std::cerr << kUsage;
        return 2;
    }
    std::string const missing =
        tone_dir.empty() ? kado_tools::MissingSpeechFiles(model, data) : std::string();
    if (!missing.empty()) {
        std::cerr << "make_run_tree: the public model or test data is missing: " << missing << '\n';
        return 1;
    }
    std::string error;
    if (!MakeDirs(out, error)) {
        std::cerr << "make_run_tree: " << error << '\n';
        return 1;
    }
    char resolved[PATH_MAX];
    if (!realpath(out.c_str(), resolved)) {
        std::cerr << "make_run_tree: no folder " << out << '\n';
        return 1;
    }
    std::string const tree = resolved;
    kado_tools::ToneToolLogger();

    std::string const user = tree + "/rw/users/u1";
    bool ok = MakeDirs(tree + "/bin", error) && MakeDirs(tree + "/rw/temp", error) &&
              MakeDirs(user, error) &&
              WriteText(tree + "/bin/engine.cfg", Configuration(tree, autokill, listen), error) &&
              WriteText(tree + "/bin/asrengine_log.properties",
                        "# The logging toolkit's records (the engine log's lines and the API\n"
                        "# log), beside the engine log: at most 16 MiB a file, the four files\n"
                        "# before it kept as toolkit.log.1 to toolkit.log.4.\n"
                        "file = ../rw/temp/toolkit.log\nmax_size = 16777216\nbackups = 4\n",
                        error) &&
              CopyFile(audio_library, tree + "/bin/audlinux.so", error) &&
              WriteText(user + "/u1.uid",
                        "User:\n\tName = u1\nDefaults:\n\tDefault_Enrollid = e1\n"
                        "\tDefault_Taskid = t1\n",
                        error);
    if (ok && !tone_dir.empty())
        ok = ToneTree(tree, tone_dir, error) &&
             MakePrivate(PrivatePaths(tree, kado_tools::kToneLanguageName), error);
    if (!tone_dir.empty()) {
        if (!ok) {
            std::cerr << "make_run_tree: " << error << '\n';
            return 1;
        }
        std::cout << tree << '\n';
        return 0;
    }

    std::string const language = kado_tools::kRealLanguage;
    std::string const langDir = tree + "/vocabs/langs/" + language;
    std::string const tasks = langDir + "/tasks";
    std::string const grammars = tree + "/grammars";
    std::string const audio = tree + "/audio";
    std::vector<kado_tools::Recording> recordings;
    kado_tools::SpeechGrammars built;
    std::string playlist[2], transcriptions;
    ok = ok && MakeDirs(tasks, error) && MakeDirs(grammars, error) && MakeDirs(audio, error) &&
         WriteText(user + "/e1.eid",
                   "Enroll:\n\tLanguage = " + language + "\n\tSample_Rate = 16000\n", error) &&
         WriteText(langDir + "/" + language + ".lid",
                   "Info:\n\tDescription = US English\n\tCodepage = 1252\n", error) &&
         WriteText(tasks + "/t1.tid",
                   "Info:\n\tLanguage = " + language +
                       "\nFiles:\n\tKado-Package = real_speech.pkg\n"
                       "\tKado-Parameters = t1.par\n",
                   error) &&
         CopyFile(package_dir + "/real_speech.pkg", tasks + "/real_speech.pkg", error) &&
         CopyFile(package_dir + "/" + kado_tools::kRealMelFilterFile,
                  tasks + "/" + kado_tools::kRealMelFilterFile, error) &&
         kado_tools::BuildSpeechGrammars(model, data, ProgramFolder() + "/grammar_compiler",
                                         grammars, built, error) &&
         kado_tools::ListRecordings(data, recordings, error);
    if (ok) {
        // The package names its filter file beside itself: "package_file"
        // is read relative to this file's folder.
        Kado::ParamSet params = kado_tools::RecordingParams();
        params.insert(kado_tools::BoundedUtteranceParams(), "");
        params.insert("package_file", std::string("real_speech.pkg"));
        params.insert(
            std::string(kado_tools::kRealTask) + ".search.Lattice.confidence_score_weight", 0.0);
        std::ostringstream text;
        params.print(text);
        ok = WriteText(tasks + "/t1.par", text.str(), error);
    }
    for (size_t k = 0; ok && k < recordings.size(); ++k) {
        kado_tools::Recording const& r = recordings[k];
        std::string const name = BaseName(r.path);
        ok = CopyFile(r.path, audio + "/" + name, error);
        playlist[r.grammar == kado_tools::SpeechGrammar::kCards ? 0 : 1] += name + "\n";
        transcriptions += name + "\t" + kado_tools::JoinWords(r.reference) + "\n";
    }
    if (ok && !dictation_dir.empty())
        ok = StackTree(tree, model, data, dictation_dir, recordings, transcriptions, error);
    ok = ok && WriteText(audio + "/cards.txt", playlist[0], error) &&
         WriteText(audio + "/goforward.txt", playlist[1], error) &&
         WriteText(audio + "/transcriptions.txt", transcriptions, error) &&
         MakePrivate(PrivatePaths(tree, language), error);
    if (!ok) {
        std::cerr << "make_run_tree: " << error << '\n';
        return 1;
    }
    std::cout << tree << '\n';
    return 0;
}
