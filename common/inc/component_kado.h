// An abstract unit of work.
#ifndef KADO_COMPONENT_KADO_H
#define KADO_COMPONENT_KADO_H

namespace Kado {

class Component {
public:
    virtual ~Component() {}
    virtual void run() = 0;
};

}  // namespace Kado

#endif
