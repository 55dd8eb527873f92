// The modal question and the failure report on Windows.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/sysutils.h"

namespace {

constexpr int kIconId = 100;
constexpr int kTextId = 101;

// Dialog units of the layout; the text's size is measured at run time.
constexpr int kMargin = 7;
constexpr int kIconSize = 21;
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;
constexpr int kGap = 6;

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
  void Text(const std::string& text) {
    for (unsigned char c : text) Word(c);  // Latin-1 to UTF-16
    Word(0);
  }
  void Item(DWORD style, int x, int y, int cx, int cy, WORD id, WORD class_atom, const std::string& text) {
    Align();
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    Word(static_cast<WORD>(x));
    Word(static_cast<WORD>(y));
    Word(static_cast<WORD>(cx));
    Word(static_cast<WORD>(cy));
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

INT_PTR CALLBACK QuestionProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      SendDlgItemMessageA(dialog, kIconId, STM_SETICON,
                          reinterpret_cast<WPARAM>(LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_EXCLAMATION))), 0);
      MessageBeep(MB_ICONEXCLAMATION);
      SetForegroundWindow(dialog);
      return TRUE;  // focus goes to the default button
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDYES: EndDialog(dialog, mrYes); return TRUE;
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

// The size, in dialog units, that the text needs in the dialog's font.
SIZE MeasureText(const std::string& text) {
  HDC dc = GetDC(nullptr);
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  HFONT font = CreateFontIndirectA(&metrics.lfMessageFont);
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICA tm;
  GetTextMetricsA(dc, &tm);
  SIZE average;
  GetTextExtentPoint32A(dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &average);
  int base_x = (average.cx / 26 + 1) / 2;
  int base_y = tm.tmHeight;
  RECT r{0, 0, GetSystemMetrics(SM_CXSCREEN) * 2 / 3, 0};
  DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(dc, old);
  DeleteObject(font);
  ReleaseDC(nullptr, dc);
  if (base_x <= 0) base_x = 6;
  if (base_y <= 0) base_y = 13;
  return SIZE{MulDiv(r.right - r.left, 4, base_x) + 2, MulDiv(r.bottom - r.top, 8, base_y) + 1};
}

}  // namespace

int MessageDlgYesNo(const std::string& text) {
  SIZE text_size = MeasureText(text);
  int text_x = kMargin + kIconSize + kGap;
  int buttons_width = 2 * kButtonWidth + kGap;
  int content_width = text_x + static_cast<int>(text_size.cx);
  int width = std::max(content_width, buttons_width + kMargin) + kMargin;
  int text_height = std::max(static_cast<int>(text_size.cy), kIconSize);
  int buttons_y = kMargin + text_height + 2 * kGap;
  int height = buttons_y + kButtonHeight + kMargin;

  TemplateWriter t;
  t.Dword(DS_MODALFRAME | DS_CENTER | DS_SETFONT | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  t.Dword(0);
  t.Word(4);  // items
  t.Word(0);
  t.Word(0);
  t.Word(static_cast<WORD>(width));
  t.Word(static_cast<WORD>(height));
  t.Word(0);  // no menu
  t.Word(0);  // standard class
  t.Text("Warning");
  t.Word(8);
  t.Text("MS Shell Dlg");
  t.Item(SS_ICON, kMargin, kMargin, kIconSize, kIconSize, kIconId, kStaticAtom, "");
  t.Item(SS_LEFT | SS_NOPREFIX, text_x, kMargin, text_size.cx, text_size.cy, kTextId, kStaticAtom, text);
  int buttons_x = (width - buttons_width) / 2;
  t.Item(BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, buttons_x, buttons_y, kButtonWidth, kButtonHeight, IDYES,
         kButtonAtom, "&Yes");
  t.Item(BS_PUSHBUTTON | WS_TABSTOP, buttons_x + kButtonWidth + kGap, buttons_y, kButtonWidth, kButtonHeight, IDNO,
         kButtonAtom, "&No");
  t.Align();

  INT_PTR result = DialogBoxIndirectParamA(GetModuleHandleA(nullptr),
                                           reinterpret_cast<LPCDLGTEMPLATEA>(t.Data().data()), nullptr,
                                           QuestionProc, 0);
  if (result == mrYes || result == mrNo) return static_cast<int>(result);
  return mrNone;
}

void ShowException(const Exception& e) {
  std::string text = FailureReportText(e, ExtractFileName(ExecutablePath()));
  MessageBoxA(nullptr, text.c_str(), "Application Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}
