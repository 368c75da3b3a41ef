// An empty page, for the link probe (src/host/CMakeLists.txt): the program
// linked without its page, while the page is still being built.
#include "assets/asset_set.h"

namespace vm::assets {

const AssetSet& embedded_page_assets() {
  static const AssetSet kSet({}, {}, {});
  return kSet;
}

}  // namespace vm::assets
