// The modal question and the failure report on Windows.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "platform/file_names.h"
#include "platform/sysutils.h"

namespace {

constexpr int kIconId = 100;
constexpr int kTextId = 101;

// The layout in dialog units, which follow the dialog's font and so the
// display's scaling; the text's size is measured once the dialog exists.
constexpr int kMargin = 7;
constexpr int kIconSize = 21;
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;
constexpr int kGap = 6;

// The text as the system shows it: widened from the active code page (UTF-8
// where the program's manifest is honoured, else the system's code page).
std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// Builds an in-memory dialog template, item by item.
class TemplateWriter {
 public:
  void Align() {
    while (data_.size() % 4) data_.push_back(0);
  }
  void Word(WORD w) {
    data_.push_back(static_cast<BYTE>(w & 0xFF));
    data_.push_back(static_cast<BYTE>(w >> 8));
  }
  void Dword(DWORD d) {
    Word(static_cast<WORD>(d & 0xFFFF));
    Word(static_cast<WORD>(d >> 16));
  }
  void Text(const std::wstring& text) {
    for (wchar_t c : text) Word(static_cast<WORD>(c));
    Word(0);
  }
  // Items are placed by Layout once the dialog exists.
  void Item(DWORD style, WORD id, WORD class_atom, const std::wstring& text) {
    Align();
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    for (int i = 0; i < 4; ++i) Word(kButtonHeight);  // x, y, cx, cy
    Word(id);
    Word(0xFFFF);
    Word(class_atom);
    Text(text);
    Word(0);  // no creation data
  }
  std::vector<BYTE>& Data() { return data_; }

 private:
  std::vector<BYTE> data_;
};

constexpr WORD kButtonAtom = 0x0080;
constexpr WORD kStaticAtom = 0x0082;

// Dialog units in pixels, for this dialog's font.
int Units(HWND dialog, int x) {
  RECT r{0, 0, x, 0};
  MapDialogRect(dialog, &r);
  return r.right;
}
int UnitsY(HWND dialog, int y) {
  RECT r{0, 0, 0, y};
  MapDialogRect(dialog, &r);
  return r.bottom;
}

// Sizes and places the dialog for its text: the text wraps at blanks, and
// a word too long for a line (a long path) wraps inside it; the dialog is
// centred on the screen and kept within the work area, where a text too
// tall for it is cut rather than the buttons pushed off the screen.
void Layout(HWND dialog) {
  HMONITOR monitor = MonitorFromWindow(dialog, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(monitor, &info);
  const RECT work = info.rcWork;
  const int work_width = work.right - work.left;
  const int work_height = work.bottom - work.top;

  const int margin = Units(dialog, kMargin);
  const int gap = Units(dialog, kGap);
  const int icon = std::max(Units(dialog, kIconSize), GetSystemMetrics(SM_CXICON));
  const int button_width = Units(dialog, kButtonWidth);
  const int button_height = UnitsY(dialog, kButtonHeight);
  const int margin_y = UnitsY(dialog, kMargin);
  const int gap_y = UnitsY(dialog, kGap);

  // The frame around the client area.
  const DWORD style = static_cast<DWORD>(GetWindowLongW(dialog, GWL_STYLE));
  const DWORD ex_style = static_cast<DWORD>(GetWindowLongW(dialog, GWL_EXSTYLE));
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const int frame_width = frame.right - frame.left;
  const int frame_height = frame.bottom - frame.top;

  const int text_x = margin + icon + gap;
  const int buttons_width = 2 * button_width + gap;
  // Lines at most two thirds of the work area wide, and never wider than it.
  const int most_text_width =
      std::max(std::min(work_width * 2 / 3, work_width - frame_width - text_x - margin), button_width);
  const int most_text_height =
      std::max(work_height - frame_height - 2 * margin_y - 2 * gap_y - button_height, button_height);

  HWND text = GetDlgItem(dialog, kTextId);
  const int length = GetWindowTextLengthW(text);
  std::wstring content(static_cast<size_t>(length) + 1, L'\0');
  GetWindowTextW(text, content.data(), length + 1);
  HDC dc = GetDC(text);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(text, WM_GETFONT, 0, 0)));
  RECT measured{0, 0, most_text_width, 0};
  DrawTextW(dc, content.c_str(), length, &measured,
            DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(dc, old);
  ReleaseDC(text, dc);
  const int text_width = std::min(static_cast<int>(measured.right - measured.left), most_text_width);
  const int text_height = std::min(static_cast<int>(measured.bottom - measured.top), most_text_height);

  const int client_width = std::max(text_x + text_width, buttons_width + margin) + margin;
  const int buttons_y = margin_y + std::max(text_height, icon) + 2 * gap_y;
  const int client_height = buttons_y + button_height + margin_y;
  const int buttons_x = (client_width - buttons_width) / 2;
  MoveWindow(GetDlgItem(dialog, kIconId), margin, margin_y, icon, icon, FALSE);
  MoveWindow(text, text_x, margin_y, text_width, text_height, FALSE);
  MoveWindow(GetDlgItem(dialog, IDYES), buttons_x, buttons_y, button_width, button_height, FALSE);
  MoveWindow(GetDlgItem(dialog, IDNO), buttons_x + button_width + gap, buttons_y, button_width, button_height, FALSE);

  const int width = std::min(client_width + frame_width, work_width);
  const int height = std::min(client_height + frame_height, work_height);
  const RECT screen = info.rcMonitor;
  int x = (screen.left + screen.right - width) / 2;
  int y = (screen.top + screen.bottom - height) / 2;
  x = std::max(static_cast<int>(work.left), std::min(x, static_cast<int>(work.right) - width));
  y = std::max(static_cast<int>(work.top), std::min(y, static_cast<int>(work.bottom) - height));
  SetWindowPos(dialog, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK QuestionProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      Layout(dialog);
      SendDlgItemMessageW(dialog, kIconId, STM_SETICON,
                          reinterpret_cast<WPARAM>(LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_EXCLAMATION))), 0);
      MessageBeep(MB_ICONEXCLAMATION);
      SetForegroundWindow(dialog);
      return TRUE;  // focus goes to the default button
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDYES:
          EndDialog(dialog, mrYes);
          return TRUE;
        case IDNO:
        case IDCANCEL:  // Escape
          EndDialog(dialog, mrNo);
          return TRUE;
      }
      break;
    case WM_SYSCOMMAND:
      // The close box is no answer: neither Yes nor No.
      if ((wparam & 0xFFF0) == SC_CLOSE) {
        EndDialog(dialog, mrNone);
        return TRUE;
      }
      break;
    case WM_CLOSE:
      // Closed by other means than the close box (another program asking it
      // to close): no answer either. Left to the dialog manager, it would
      // turn into Escape, that is No.
      EndDialog(dialog, mrNone);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

int MessageDlgYesNo(const std::string& text) {
  TemplateWriter t;
  t.Dword(DS_MODALFRAME | DS_SETFONT | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  t.Dword(0);
  t.Word(4);  // items
  t.Word(0);  // placed by Layout
  t.Word(0);
  t.Word(kButtonWidth);
  t.Word(kButtonHeight);
  t.Word(0);  // no menu
  t.Word(0);  // standard class
  t.Text(L"Warning");
  t.Word(8);
  t.Text(L"MS Shell Dlg");
  t.Item(SS_ICON, kIconId, kStaticAtom, L"");
  // SS_EDITCONTROL: wrapped as Layout measured it, long words included.
  t.Item(SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, kTextId, kStaticAtom, Widen(text));
  t.Item(BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, IDYES, kButtonAtom, L"&Yes");
  t.Item(BS_PUSHBUTTON | WS_TABSTOP, IDNO, kButtonAtom, L"&No");
  t.Align();

  INT_PTR result = DialogBoxIndirectParamW(
      GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.Data().data()), nullptr, QuestionProc, 0);
  if (result == mrYes || result == mrNo) return static_cast<int>(result);
  return mrNone;
}

// The message box is the failure report as the system has always shown it.
void NameFileInFailureReport(const std::string&) {}

// A program of the GUI subsystem has no console to write to.
bool AtTerminal() { return false; }
void TellAtTerminal(const std::string&, bool) {}

void ShowException(const Exception& e) {
  std::string text = FailureReportText(e, ExtractFileName(ExecutablePath()));
  MessageBoxA(nullptr, text.c_str(), "Application Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}
