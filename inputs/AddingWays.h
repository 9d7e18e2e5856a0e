#pragma once

#include <functional>

namespace mf {

class FileList;

// The guarded buttons that fill and empty the file list. Each failing step shows the
// error report box with its step number and the handler goes on.

// "Add PSD File(s)": the files picked in the open-file dialog.
void PushButton1_Click(FileList& list);
// "Clear List".
void PushButton5_Click(FileList& list);
// "Add All PSD File(s) In Folder": every file with the asked extension in a chosen
// folder tree. `setBusyPointer` shows the busy pointer while the tree is scanned.
void PushButton6_Click(FileList& list, const std::function<void(bool busy)>& setBusyPointer);
// "Load Sample/Example Files": the files of Samples/ beside the program.
void PushButton9_Click(FileList& list);

} // namespace mf
