/*
 * Turns a status answer into what the password window shows and copies, keeping no state of its
 * own. keptAnswer first reduces a poll to an answer or none; passwordView then picks one text for
 * the situation, and passwordCopyText builds the clipboard text from the same kind of answer. With
 * an answer present, a session count above zero enables the end button whichever text is chosen.
 */
#include "ui/password_view.h"

#include "core/strings.h"
#include "core/timefmt.h"
#include "local/pipe_client.h"

namespace zevrin::ui {

std::string sessionLabel(const local::sessionInfo& s) {
  // This exact text in Technician counts like an empty one: both get the general wording instead
  // of a name.
  const std::string who = s.Technician.empty() || s.Technician == "ID + lozinka"
                              ? "tehničar (s ID-om i lozinkom)"
                              : s.Technician;
  return sprintf("%s (od %s)", who.c_str(), clockHM(s.Since).c_str());
}

PasswordView passwordView(const StatusAnswer& answer, std::chrono::steady_clock::duration openFor) {
  PasswordView v;
  if (!answer) {
    // The time counts from the window's opening, not from the last answer. At exactly 5 s this
    // branch still applies; an answer lost after 60 s goes straight to the text below.
    if (openFor <= kPasswordWindowPatience) {
      v.main = "Otvaram…";
      v.content = "Povezujem se sa servisom udaljene podrške.";
    } else {
      v.main = "Servis udaljene podrške ne radi";
      v.content =
          "ID i lozinka trenutno se ne mogu prikazati. Pokušajte za minutu ili nazovite podršku "
          "tvrtke Ostrik.";
    }
    return v;
  }
  const size_t sessions = sessionCount(answer);
  v.endEnabled = sessions > 0;
  if (answer->NoPassword) {
    v.main = "ID računala: " + groupedID(answer->ID);
    v.content =
        "Spajanje s ID-om i lozinkom isključio je administrator tvrtke Ostrik za ovo računalo. "
        "Tehničari Ostrik-a i dalje vam mogu pomoći: nazovite podršku i recite ovaj ID.";
    return v;
  }
  v.passwordShown = true;
  v.main = "ID: " + groupedID(answer->ID) + "     Lozinka: " + answer->Password;
  // A lost connection outranks the session list: with Online false and two sessions the text tells
  // only of the connection, while endEnabled stays true.
  if (!answer->Online) {
    v.content =
        "● Nema veze s poslužiteljem – pokušavam ponovno…\n\nProvjerite je li računalo spojeno na "
        "internet.";
  } else if (sessions == 0) {
    v.content =
        "Pročitajte ID i lozinku tehničaru koji vam pomaže. Lozinka vrijedi samo dok je ovaj "
        "prozor "
        "otvoren.\n\n○ Čekam tehničara… (nitko nije spojen)";
  } else {
    std::vector<std::string> labels;
    for (const auto& s : *answer->Sessions) labels.push_back(sessionLabel(s));
    v.content = "● Spojen: " + join(labels, ", ") +
                "\n\nTehničar vidi zaslon i upravlja računalom. „Prekini vezu” ga odmah odspaja.";
  }
  return v;
}

std::string passwordCopyText(const StatusAnswer& answer) {
  if (!answer || answer->ID.empty()) return "";
  std::string text = "ID: " + groupedID(answer->ID);
  // A Password that arrives with NoPassword set is left out, so only the ID is copied.
  if (!answer->Password.empty() && !answer->NoPassword) text += "  Lozinka: " + answer->Password;
  return text;
}

StatusAnswer keptAnswer(const local::pipeResponse& resp, const Error& err) {
  if (err.ok()) return resp;
  // A refusal comes with the answer; a failed exchange has none.
  if (resp.NoPassword && !resp.Error.empty()) return resp;
  return std::nullopt;
}

}  // namespace zevrin::ui
