// Host media memory: heap blocks whose "physical" address is their host address,
// so a mapping is the block itself. Unknown addresses are refused.
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/host/media/media_graph.h"

namespace {

struct MmaState {
  std::mutex mutex;
  // The key is the block's host address exactly as Alloc returned it.
  std::map<MI_PHY, MI_U32> blocks;  // address -> size
};

MmaState& mma() {
  static MmaState* s = new MmaState;
  return *s;
}

MI_S32 sys_err(MI_ErrCode_e code) { return media::err(E_MI_MODULE_ID_SYS, code); }

}  // namespace

// The heap name is ignored and calloc zeroes the block. A size of 0 is refused before any
// allocation.
MI_S32 MI_SYS_MMA_Alloc(const char* pszHeapName, MI_U32 u32Size, MI_PHY* pPhyAddr) {
  if (!pPhyAddr) return sys_err(E_MI_ERR_NULL_PTR);
  if (u32Size == 0) return sys_err(E_MI_ERR_ILLEGAL_PARAM);
  (void)pszHeapName;
  void* block = std::calloc(1, u32Size);
  if (!block) return sys_err(E_MI_ERR_NOMEM);
  std::lock_guard lock(mma().mutex);
  *pPhyAddr = reinterpret_cast<uintptr_t>(block);
  mma().blocks[*pPhyAddr] = u32Size;
  return MI_SUCCESS;
}

// Only addresses from Alloc are accepted. A second Free of the same address fails with
// ILLEGAL_PARAM, since the entry is gone.
MI_S32 MI_SYS_MMA_Free(MI_PHY phyAddr) {
  std::lock_guard lock(mma().mutex);
  auto it = mma().blocks.find(phyAddr);
  if (it == mma().blocks.end()) return sys_err(E_MI_ERR_ILLEGAL_PARAM);
  mma().blocks.erase(it);
  std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(phyAddr)));
  return MI_SUCCESS;
}

// Returns the block's own address; the cached flag is ignored. The address must be a block start
// and the size at most the block's size, so mapping from an inner address fails.
MI_S32 MI_SYS_Mmap(MI_PHY phyAddr, MI_U32 u32Size, void** ppVirtualAddress, MI_BOOL) {
  if (!ppVirtualAddress) return sys_err(E_MI_ERR_NULL_PTR);
  std::lock_guard lock(mma().mutex);
  auto it = mma().blocks.find(phyAddr);
  if (it == mma().blocks.end() || u32Size > it->second) return sys_err(E_MI_ERR_ILLEGAL_PARAM);
  *ppVirtualAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(phyAddr));
  return MI_SUCCESS;
}

// Only checks the address and size. The block stays allocated until MI_SYS_MMA_Free.
MI_S32 MI_SYS_Munmap(void* pVirtualAddress, MI_U32 u32Size) {
  std::lock_guard lock(mma().mutex);
  auto it = mma().blocks.find(reinterpret_cast<uintptr_t>(pVirtualAddress));
  if (it == mma().blocks.end() || u32Size > it->second) return sys_err(E_MI_ERR_ILLEGAL_PARAM);
  return MI_SUCCESS;
}
