// The walk of the fuzz targets over a file-reading source module: made by
// its registered type from params, opened on file, read to the end, sought
// to frame 0 and to a middle frame, closed.  Every answer is checked against
// the module's own account (frame count, error record); a broken promise
// stops the program.
#ifndef KADO_TESTS_FILE_READER_EXERCISE_H
#define KADO_TESTS_FILE_READER_EXERCISE_H

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "front_end_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"

namespace kado_test {

inline void CheckOrTrap(bool condition)
{
    if (!condition) __builtin_trap();
}

// servesAfterClose: the module keeps its frames readable after
// close_segment (a batch module); else a read after it must fail.
template <class T>
void ExerciseFileReader(Kado::ParamSet const& params, std::string const& file,
                        bool servesAfterClose)
{
    std::unique_ptr<Kado::FrontEnd<T>> type(Kado::NewFrontEndG<T>(params));
    std::unique_ptr<Kado::FrontEndCtrl<T>> m(type->new_front_end_ctrl(Kado::ParamSet(), nullptr));
    Kado::ParamSet segment;
    segment.insert("file", file);
    if (!m->open_segment(segment)) {
        CheckOrTrap(m->get_error_info().get_code() != 0);
        CheckOrTrap(m->read_frame(nullptr, true, nullptr) != Kado::statusOkE);
        return;
    }
    int const count = m->get_frame_count();
    int const dim = m->get_dim();
    CheckOrTrap(count >= 1 && dim >= 0);
    std::vector<T> frame(static_cast<size_t>(dim) + 1);
    int read = 0;
    Kado::StatusCode rc;
    while ((rc = m->read_frame(frame.data(), true, nullptr)) == Kado::statusOkE)
        ++read;
    CheckOrTrap(read <= count);
    CheckOrTrap(rc == Kado::statusEofE ? read == count : m->get_error_info().get_code() != 0);
    for (int target : {0, count / 2}) {
        try {
            if (m->set_frame_index(target)) m->read_frame(frame.data(), true, nullptr);
        } catch (std::runtime_error const&) {
            // A stream that cannot be repositioned.
        }
    }
    m->close_segment();
    if (!servesAfterClose)
        CheckOrTrap(m->read_frame(frame.data(), true, nullptr) == Kado::statusErrE);
}

}  // namespace kado_test

#endif
