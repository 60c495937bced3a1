/*
 * Provides the one explicit instantiation that the header's extern template declaration refers to.
 */
#include "foundation/RefArrayPooled.h"

namespace TarnGems
{

template class RefArrayPooled<unsigned char>;

} // namespace TarnGems
