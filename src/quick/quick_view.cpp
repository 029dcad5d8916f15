/*
 * Turns the company name, password and the helper's latest status into the Croatian texts of the
 * support windows. The functions keep no state and show nothing themselves; they return plain
 * values for the caller to display. statusView is the centre: it is given a fresh status each
 * time, picks the first matching case, and borrows openingTexts and technicianLabel for parts of
 * its wording. Its result can be compared with the previous one, as StatusView has an equality
 * operator.
 */
#include "quick/quick_view.h"

#include <vector>

#include "agent/identity.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace zevrin::quick {

// The other functions insert company exactly as given, so an empty name has to pass through here
// first or the sentences would show a gap.
std::string shownCompany(const std::string& company) {
  return company.empty() ? kDefaultCompany : company;
}

std::string windowTitle(const std::string& company) {
  return company + " – udaljena pomoć";
}

ConsentTexts consentTexts(const std::string& company) {
  ConsentTexts t;
  t.main = "Jednokratna udaljena pomoć";
  t.content = "Kad dopustite pristup, tehničar tvrtke " + company +
              " moći će jednokratno:\n"
              "   •  vidjeti vaš zaslon,\n"
              "   •  upravljati mišem i tipkovnicom,\n"
              "   •  instalirati programe i potvrditi upite sustava Windows (administratorska "
              "prava).\n\n"
              "Pristup vrijedi samo dok je prozor programa otvoren. Zatvaranjem prozora veza se "
              "odmah prekida i program se uklanja s računala.";
  t.footer = "Pokrenite ovaj program samo ako ste upravo razgovarali s tehničarem tvrtke " +
             company + " i on vas je to zamolio.";
  t.allow = "Dopusti pristup";
  // This version repeats the heading and the scope of the access in one string, because a plain
  // box has no separate fields for heading, content and footer.
  t.fallback = "Jednokratna udaljena pomoć – " + company +
               "\n\nDopustiti tehničaru pristup ovom računalu (zaslon, miš, tipkovnica, "
               "administratorska prava) dok je program otvoren?";
  return t;
}

// The "?" that installedAgentID() gives for an unrecorded ID is shown unchanged, as it is no
// number that formatID() could group.
std::string alreadyInstalledContent(const std::string& company, const std::string& id) {
  return "Na ovom računalu već radi Zevrin agent tvrtke " + company + " (ID " +
         (id == "?" ? id : formatID(id)) + ").\n\nTehničar se može spojiti i bez ovog programa.";
}

StatusTexts openingTexts(const std::string& company) {
  StatusTexts t;
  t.main = "Pokrećem…";
  t.content = "Pripremam vezu s poslužiteljem tvrtke " + company + ".";
  t.footer =
      "Jednokratni pristup s administratorskim pravima – vrijedi dok je ovaj prozor otvoren. "
      "Zatvaranjem se veza prekida i program se uklanja.";
  return t;
}

// The box's text is fixed when it opens and no status is passed in, so it cannot show an ID and
// points to the technician's console instead.
std::string statusFallback(const std::string& company, const std::string& password) {
  return sprintf(
      "Jednokratna pomoć – %s\n\nLozinka: %s\n\nID se prikazuje u tehničarovoj konzoli. "
      "Kliknite U redu za kraj pristupa.",
      company.c_str(), password.c_str());
}

// An empty name and the literal "ID + lozinka" both mean that no personal name is known, so both
// get the generic wording. A named session reads, for example, "Ivo (od 14:05)".
std::string technicianLabel(const local::sessionInfo& s) {
  const std::string name = s.Technician.empty() || s.Technician == "ID + lozinka"
                               ? "tehničar (s ID-om i lozinkom)"
                               : s.Technician;
  return sprintf("%s (od %s)", name.c_str(), clockHM(s.Since).c_str());
}

// The order of the cases matters: installation states win over everything else, then a missing
// answer, a missing ID, a lost connection, and last the sessions. Each later case relies on the
// earlier ones having returned, for instance on status being set after the !status block.
StatusView statusView(const std::optional<local::agentStatus>& status, const std::string& company,
                      const std::string& password, std::chrono::steady_clock::duration openFor) {
  // Tested before Installing, so that a status with both flags set already shows the finished
  // installation.
  if (status && status->Installed) {
    return {"Instaliran je stalni Zevrin agent",
            "Tehničar tvrtke " + company +
                " instalirao je Zevrin agent: računalo ima stalnu udaljenu podršku s istim ID-om "
                "(" +
                formatID(status->ID) +
                "). Ikona je u traci pokraj sata, a ukloniti ga možete u Postavke → "
                "Aplikacije.\n\nOvaj jednokratni program se uklanja i prozor će se zatvoriti.",
            false};
  }
  if (status && status->Installing) {
    return {"Instaliram stalni Zevrin agent…",
            "Tehničar tvrtke " + company +
                " instalira stalnu udaljenu podršku. Pričekajte nekoliko sekundi.",
            false};
  }
  if (!status) {
    // The comparison is strict: at exactly 20 s the opening texts still stand, and at 21 s the
    // failure text appears.
    if (openFor > kHelperPatience)
      return {"Pomoćni proces ne radi",
              "Program se ne može pokrenuti. Zatvorite prozor i pokušajte ponovno.", false};
    const StatusTexts t = openingTexts(company);
    return {t.main, t.content, false};
  }
  // Without an ID there is nothing to read out, so the password is held back too and only the
  // connection attempt is shown.
  if (status->ID.empty())
    return {"Spajam se na poslužitelj…", "Provjerite je li računalo spojeno na internet.", false};
  const std::string idLine = "ID: " + formatID(status->ID) + "     Lozinka: " + password;
  // Returns before the sessions are looked at, so while offline no technician is listed and the
  // disconnect button stays off, but the ID and password remain visible.
  if (!status->Online) return {idLine, "● Nema veze s poslužiteljem – pokušavam ponovno…", false};
  std::vector<std::string> names;
  // A status without a session list is treated like an empty one. Two sessions give "Ana (od
  // 14:05), Ivo (od 14:10)".
  if (status->Sessions)
    for (const auto& s : *status->Sessions) names.push_back(technicianLabel(s));
  // The only case that enables the disconnect button, since only here is there someone to
  // disconnect.
  if (!names.empty()) {
    return {idLine,
            "● Spojen: " + join(names, ", ") +
                "\n\nTehničar vidi zaslon i upravlja računalom s administratorskim pravima. "
                "„Prekini vezu” ga odmah odspaja.",
            true};
  }
  return {idLine,
          "Pročitajte ID i lozinku tehničaru tvrtke " + company +
              ".\n\n○ Čekam tehničara… (nitko nije spojen)",
          false};
}

}  // namespace zevrin::quick
