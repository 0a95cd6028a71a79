#include "shared/records/terminal_records.h"

namespace quillane {

void TerminalInputCommand::encodeMembers(JsonObjectWriter& out) const {
  out.required("tmuxSessionName", tmuxSessionName);
  out.optional("rawText", rawText);
  out.optional("specialKey", specialKey);
  out.optional("workingDirectory", workingDirectory);
}

TerminalInputCommand TerminalInputCommand::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("tmuxSessionName"),
      in.optional<std::string>("rawText"),
      in.optional<MobileSpecialKey>("specialKey"),
      in.optional<std::string>("workingDirectory"),
  };
}

void TerminalResizeCommand::encodeMembers(JsonObjectWriter& out) const {
  out.required("tmuxSessionName", tmuxSessionName);
  out.required("columns", columns);
  out.required("rows", rows);
}

TerminalResizeCommand TerminalResizeCommand::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("tmuxSessionName"),
      in.required<std::int64_t>("columns"),
      in.required<std::int64_t>("rows"),
  };
}

void TerminalOutputEvent::encodeMembers(JsonObjectWriter& out) const {
  out.required("tmuxSessionName", tmuxSessionName);
  out.required("text", text);
  out.required("isGatedNotice", isGatedNotice);
  out.required("timestamp", timestamp);
}

TerminalOutputEvent TerminalOutputEvent::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("tmuxSessionName"),
      in.required<std::string>("text"),
      in.required<bool>("isGatedNotice"),
      in.required<Date>("timestamp"),
  };
}

void TmuxSessionControlCommand::encodeMembers(JsonObjectWriter& out) const {
  out.required("action", action);
  out.required("sessionName", sessionName);
  out.optional("projectPath", projectPath);
}

TmuxSessionControlCommand TmuxSessionControlCommand::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<TmuxActionType>("action"),
      in.required<std::string>("sessionName"),
      in.optional<std::string>("projectPath"),
  };
}

TerminalStreamFrame TerminalStreamFrame::make(std::string tmuxSessionName,
                                              std::optional<ByteView> data,
                                              std::optional<std::int64_t> columns,
                                              std::optional<std::int64_t> rows,
                                              std::optional<bool> ended,
                                              std::optional<std::string> notice) {
  std::optional<std::string> dataBase64;
  if (data && !data->empty()) dataBase64 = base64Encode(*data);
  return {std::move(tmuxSessionName), std::move(dataBase64), columns, rows, ended,
          std::move(notice)};
}

std::optional<Bytes> TerminalStreamFrame::data() const {
  if (!dataBase64) return std::nullopt;
  return base64Decode(*dataBase64);
}

void TerminalStreamFrame::encodeMembers(JsonObjectWriter& out) const {
  out.required("tmuxSessionName", tmuxSessionName);
  out.optional("dataBase64", dataBase64);
  out.optional("columns", columns);
  out.optional("rows", rows);
  out.optional("ended", ended);
  out.optional("notice", notice);
}

TerminalStreamFrame TerminalStreamFrame::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("tmuxSessionName"),
      in.optional<std::string>("dataBase64"),
      in.optional<std::int64_t>("columns"),
      in.optional<std::int64_t>("rows"),
      in.optional<bool>("ended"),
      in.optional<std::string>("notice"),
  };
}

}  // namespace quillane
