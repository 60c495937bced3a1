/*
 * Compiles the two pool forms that the header declares extern.
 */
#include "foundation/DynamicMemoryPool.h"

namespace TarnUtil
{

template class DynamicMemoryPool<0, 8>;
template class DynamicMemoryPool<32768, 4>;

} // namespace TarnUtil
