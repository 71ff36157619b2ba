// The double-precision reference of the adaptation code's algebra
// (tools/adaptation/matrix_reference.py), run by the tests: requests are
// written as it reads them, one result comes back per request.
#ifndef KADO_TESTS_MATRIX_REFERENCE_H
#define KADO_TESTS_MATRIX_REFERENCE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace kado_test {

class ReferenceRequests {
public:
    ReferenceRequests() { textM << std::setprecision(9); }
    ReferenceRequests& word(std::string const& w)
    {
        textM << w << ' ';
        return *this;
    }
    ReferenceRequests& num(double v)
    {
        textM << v << ' ';
        return *this;
    }
    // The values of a container, then a line end.
    template <class C>
    ReferenceRequests& values(C const& v)
    {
        for (auto x : v)
            textM << x << ' ';
        textM << '\n';
        return *this;
    }
    ReferenceRequests& values(std::vector<float> const& v) { return values<>(v); }
    // One result per request; an empty one for "singular".
    std::vector<std::vector<double>> run() const
    {
        TempDir dir;
        write_file(dir.file("requests.txt"), textM.str());
        std::vector<std::vector<double>> results;
        std::string printed;
        if (run_python("tools/adaptation/matrix_reference.py", {dir.file("requests.txt")},
                       printed) != 0) {
            ADD_FAILURE() << "the reference refused the requests";
            return results;
        }
        std::istringstream lines(printed);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::vector<double> values;
            double v;
            while (in >> v)
                values.push_back(v);
            results.push_back(values);
        }
        return results;
    }

private:
    std::ostringstream textM;
};

// Each got[i] within float rounding of want[i]: relative to the largest
// magnitude of want.
inline void ExpectNearReference(float const* got, std::vector<double> const& want, size_t count,
                                double tolerance = 2e-5)
{
    ASSERT_GE(want.size(), count);
    double scale = 1.0;
    for (size_t i = 0; i < count; ++i)
        scale = std::max(scale, std::fabs(want[i]));
    for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * scale) << "element " << i;
}

}  // namespace kado_test

#endif
