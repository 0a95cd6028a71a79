#pragma once
// The owner's project actions: git state, recent commits and key files, or the project's tmux
// workspace.
#include "shared/records/status_records.h"

namespace quillane {

class TmuxPTYController;

class ProjectShortcutsManager {
 public:
  virtual ~ProjectShortcutsManager() = default;

  // Runs the action for the project with the command's id. Failures are reported inside the
  // result; never throws. `tmuxController` may be null when the computer has none.
  virtual ProjectShortcutStatusResult executeShortcutCommand(const ProjectShortcutCommand& command,
                                                             TmuxPTYController* tmuxController) = 0;
};

}  // namespace quillane
