// The registered front-end output writers:
//
//   "text"    FEOutputFloatText, FEOutputIntText: a header line, then the
//             frames as columns of values ("line": characters per line,
//             default 80; int only: "width" per value, default 5, 0..128)
//   "soxdat"  FEOutputSoxDat (float): "; Sample Rate" and one "time value"
//             line per frame of a one-dimensional stream ("frames_per_sec",
//             default 0: the input's property)
//   "debug"   FEOutputDebug<T>: one line per frame, each value through
//             "format" (one field fit for the element type; default "%_")
//   "multi"   FEOutputMulti<T>: the writers of "list" ("text + (soxdat)")
//             in turn, writer k taking its write-time parameters under
//             "sub<k>"
//
// Bad construction parameters throw std::invalid_argument.  A writer whose
// output did not take every byte (a full disk) answers false with the
// reason in the caller's record.
#ifndef KADO_FE_OUTPUT_IMPL_KADO_H
#define KADO_FE_OUTPUT_IMPL_KADO_H

#include <memory>
#include <string>
#include <vector>

#include "error_kado.h"
#include "fe_output_kado.h"
#include "front_end_itf_kado.h"
#include "param_set_kado.h"

namespace Kado {

class FEOutputFloatText : public FrontEndOutput<float> {
public:
    explicit FEOutputFloatText(ParamSet const& params);
    ~FEOutputFloatText() override {}
    using FrontEndOutput<float>::write_segment;
    bool write_segment(std::string const& file, FrontEndItf<float>& input, ParamSet const& params,
                       ErrorInfo& info) const override;

private:
    int clineM;
};

class FEOutputIntText : public FrontEndOutput<int> {
public:
    explicit FEOutputIntText(ParamSet const& params);
    ~FEOutputIntText() override {}
    using FrontEndOutput<int>::write_segment;
    bool write_segment(std::string const& file, FrontEndItf<int>& input, ParamSet const& params,
                       ErrorInfo& info) const override;

private:
    int cwidthM;
    int clineM;
    // One formatted value; a writer serves one caller at a time.
    mutable char szBufM[256];
};

class FEOutputSoxDat : public FrontEndOutput<float> {
public:
    explicit FEOutputSoxDat(ParamSet const& params);
    ~FEOutputSoxDat() override {}
    using FrontEndOutput<float>::write_segment;
    bool write_segment(std::string const& file, FrontEndItf<float>& input, ParamSet const& params,
                       ErrorInfo& info) const override;

private:
    double rateM;
};

template <class T>
class FEOutputDebug : public FrontEndOutput<T> {
public:
    explicit FEOutputDebug(ParamSet const& params);
    ~FEOutputDebug() override {}
    using FrontEndOutput<T>::write_segment;
    bool write_segment(std::string const& file, FrontEndItf<T>& input, ParamSet const& params,
                       ErrorInfo& info) const override;

private:
    std::string szFormatM;
};

template <class T>
class FEOutputMulti : public FrontEndOutput<T> {
public:
    explicit FEOutputMulti(ParamSet const& params);
    // Deletes the writers, last first.
    ~FEOutputMulti() override;
    using FrontEndOutput<T>::write_segment;
    // file is not used: each writer takes "file" under its own prefix.
    bool write_segment(std::string const& file, FrontEndItf<T>& input, ParamSet const& params,
                       ErrorInfo& info) const override;

private:
    std::vector<std::unique_ptr<FrontEndOutput<T>>> rgpwriterM;
};

extern template class FEOutputDebug<float>;
extern template class FEOutputDebug<int>;
extern template class FEOutputMulti<float>;
extern template class FEOutputMulti<int>;

// Shared by the writers: the output named by file, opened (created or
// truncated) after the INFO line "Writing front end features to '%s' ...".
// An empty name throws std::invalid_argument with who followed by
// ": output file not specified."; an output that cannot be opened throws
// "Couldn't open file for writing: " and the name.
std::unique_ptr<std::ostream> OpenFrontEndOutputG(std::string const& file, char const* who);

}  // namespace Kado

#endif
