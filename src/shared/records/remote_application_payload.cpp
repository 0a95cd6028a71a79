#include "shared/records/remote_application_payload.h"

namespace quillane {
namespace {

// Visits every member with its key, in declaration order; `visit(key, member)`.
template <class Payload, class Visitor>
void forEachMember(Payload& p, Visitor&& visit) {
  visit("terminalInput", p.terminalInput);
  visit("terminalResize", p.terminalResize);
  visit("terminalOutput", p.terminalOutput);
  visit("tmuxControl", p.tmuxControl);
  visit("aiRequest", p.aiRequest);
  visit("aiStreamChunk", p.aiStreamChunk);
  visit("projectAction", p.projectAction);
  visit("projectResult", p.projectResult);
  visit("macStatus", p.macStatus);
  visit("displayList", p.displayList);
  visit("desktopFrameRequest", p.desktopFrameRequest);
  visit("desktopFrame", p.desktopFrame);
  visit("desktopInput", p.desktopInput);
  visit("desktopInputAck", p.desktopInputAck);
  visit("permissionPrompt", p.permissionPrompt);
  visit("tccSnapshot", p.tccSnapshot);
  visit("approvalPending", p.approvalPending);
  visit("approvalDecision", p.approvalDecision);
  visit("errorMessage", p.errorMessage);
  visit("terminalStream", p.terminalStream);
  visit("desktopStream", p.desktopStream);
  visit("fileChunk", p.fileChunk);
  visit("fileResult", p.fileResult);
  visit("audioStream", p.audioStream);
  visit("volumeCommand", p.volumeCommand);
  visit("volumeStatus", p.volumeStatus);
  visit("pairingInvite", p.pairingInvite);
}

}  // namespace

void RemoteApplicationPayload::encodeMembers(JsonObjectWriter& out) const {
  out.required("type", type);
  forEachMember(*this,
                [&](std::string_view key, const auto& member) { out.optional(key, member); });
}

RemoteApplicationPayload RemoteApplicationPayload::decodeMembers(const JsonObjectReader& in) {
  RemoteApplicationPayload payload;
  payload.type = in.required<ApplicationPayloadType>("type");
  forEachMember(payload, [&](std::string_view key, auto& member) {
    member = in.optional<typename std::decay_t<decltype(member)>::value_type>(key);
  });
  return payload;
}

}  // namespace quillane
