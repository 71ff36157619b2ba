// real_speech_resample: recordings read faster than they were made (by
// default at 1.1 times the rate: every frequency, formants included, 10 %
// higher, as of a speaker with a shorter vocal tract), at 16 kHz still.
//
//   real_speech_resample [--speed S] IN OUT [IN OUT]...
//   real_speech_resample [--speed S] --list LIST --out DIR
//
// IN is a 16 kHz mono 16-bit WAV file (raw samples when its name ends in
// ".raw"); OUT is written as a WAV file with a 44-byte header.  With
// --list, LIST has one recording a line, "ID<TAB>PATH[<TAB>...]": each goes
// to DIR/ID.wav, and DIR gets the list again under LIST's own name with the
// new paths (the other fields as they were).  Prints per recording
// "ID<TAB>SAMPLES_IN<TAB>SAMPLES_OUT<TAB>CLIPPED".
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "resample.h"
#include "speech_set.h"

namespace {

char const kUsage[] =
    "usage: real_speech_resample [--speed S] IN OUT [IN OUT]...\n"
    "       real_speech_resample [--speed S] --list LIST --out DIR\n";

void PutLe(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((value >> (8 * i)) & 0xff);
}

bool WriteWav(std::string const& path, std::vector<int16_t> const& samples)
{
    uint32_t const data = uint32_t(samples.size() * 2);
    std::string bytes = "RIFF";
    PutLe(bytes, 36 + data, 4);
    bytes += "WAVEfmt ";
    PutLe(bytes, 16, 4);
    PutLe(bytes, 1, 2);      // PCM
    PutLe(bytes, 1, 2);      // mono
    PutLe(bytes, 16000, 4);  // samples a second
    PutLe(bytes, 32000, 4);  // bytes a second
    PutLe(bytes, 2, 2);      // bytes a frame
    PutLe(bytes, 16, 2);     // bits a sample
    bytes += "data";
    PutLe(bytes, data, 4);
    for (int16_t s : samples)
        PutLe(bytes, uint32_t(uint16_t(s)), 2);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out.flush());
}

bool Convert(std::string const& id, std::string const& in, std::string const& out, double speed)
{
    std::vector<int16_t> samples, shifted;
    std::string error;
    size_t clipped = 0;
    if (!kado_tools::ReadRecording(in, samples, error) ||
        !kado_tools::Resample(samples, speed, shifted, error, &clipped)) {
        std::cerr << "real_speech_resample: " << error << '\n';
        return false;
    }
    if (!WriteWav(out, shifted)) {
        std::cerr << "real_speech_resample: cannot write " << out << '\n';
        return false;
    }
    std::printf("%s\t%zu\t%zu\t%zu\n", id.c_str(), samples.size(), shifted.size(), clipped);
    return true;
}

// An id names a file in the output folder: no separator, not "." or "..".
bool PlainName(std::string const& id)
{
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

int ConvertList(std::string const& list, std::string const& dir, double speed)
{
    std::ifstream in(list);
    if (!in) {
        std::cerr << "real_speech_resample: cannot read " << list << '\n';
        return 1;
    }
    std::string const name = list.substr(list.rfind('/') + 1);
    std::string const new_list = dir + "/" + name;
    std::ostringstream rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        size_t const tab = line.find('\t');
        std::string const id = line.substr(0, tab);
        if (tab == std::string::npos || !PlainName(id)) {
            std::cerr << "real_speech_resample: " << list
                      << ": a line without \"ID<TAB>PATH\" or with an ID that is no file name\n";
            return 1;
        }
        size_t const end = line.find('\t', tab + 1);
        std::string const path =
            line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1);
        std::string const out = dir + "/" + id + ".wav";
        if (!Convert(id, path, out, speed)) return 1;
        rows << id << '\t' << out << (end == std::string::npos ? "" : line.substr(end)) << '\n';
    }
    std::ofstream written(new_list, std::ios::trunc);
    written << rows.str();
    if (!written.flush()) {
        std::cerr << "real_speech_resample: cannot write " << new_list << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    double speed = 1.1;
    std::string list, dir;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        bool const option = a == "--speed" || a == "--list" || a == "--out";
        if (option && i + 1 >= argc) {
            std::cerr << kUsage;
            return 2;
        }
        if (a == "--speed") {
            std::istringstream value(argv[++i]);
            if (!(value >> speed) || !value.eof()) {
                std::cerr << "real_speech_resample: --speed needs a number\n";
                return 2;
            }
        } else if (a == "--list") {
            list = argv[++i];
        } else if (a == "--out") {
            dir = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            std::cerr << kUsage;
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (list.empty() != dir.empty() || (list.empty() && (files.empty() || files.size() % 2 != 0)) ||
        (!list.empty() && !files.empty()) ||
        !(speed >= kado_tools::kResampleMinSpeed && speed <= kado_tools::kResampleMaxSpeed)) {
        std::cerr << kUsage << "  S in [" << kado_tools::kResampleMinSpeed << ", "
                  << kado_tools::kResampleMaxSpeed << "], default 1.1\n";
        return 2;
    }
    if (!list.empty()) return ConvertList(list, dir, speed);
    for (size_t i = 0; i < files.size(); i += 2)
        if (!Convert(files[i], files[i], files[i + 1], speed)) return 1;
    return 0;
}
