/*
 * Packs a maintenance step into the copy code's progress record and hands it to that code's
 * emitter, so both kinds of work send the same event.
 */
#include "maintenance/progress.h"

#include "copy/copy_records.h"
#include "paths/path_rules.h"

namespace vm::maintenance {

void emit_maintenance_progress(vm::EventSink& sink, std::string_view phase, std::uint64_t completed,
                               std::uint64_t total, std::string_view full_path) {
  copy::PrepareProgress progress;
  progress.phase = std::string(phase);
  progress.completed_files = completed;
  progress.total_files = total;
  progress.current_file = paths::display_path(full_path);
  copy::emit_prepare_progress(sink, std::move(progress));
}

}  // namespace vm::maintenance
