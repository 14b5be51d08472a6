/*
 * Keeps one Avahi entry group per service, holding its HTTP and OSC records under one name. Start
 * builds the entries, then the client, then the thread that drives it; from there OnClient
 * publishes when the responder runs and OnGroup reacts to what becomes of a committed group. A
 * name collision, met while adding or reported later, leads to Rename and another publish. The
 * callbacks use the entries with no lock of this class, so these change only before the thread
 * starts, on it, or once Stop has joined it.
 */
#include "app/OscQueryAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

struct OscQueryAdvertiserCallbacks {
  static void OnClient(AvahiClient* client, AvahiClientState state, void* self) {
    auto& advertiser = *static_cast<OscQueryAdvertiser*>(self);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // Uses the client passed in, not client_: avahi_client_new can make this call before it
        // returns, while client_ is still null. The state comes again after the responder has
        // renamed its host, and Publish then reuses the groups made earlier.
        advertiser.PublishAll(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The responder renames its host: the records are withdrawn and published again
        // once it runs.
        for (auto& entry : advertiser.entries_)
          if (entry.group) avahi_entry_group_reset(entry.group);
        break;
      case AVAHI_CLIENT_FAILURE:
        advertiser.Tell(std::string("OSCQuery: the mDNS responder went away (") +
                        avahi_strerror(avahi_client_errno(client)) + "): serving HTTP only");
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto& entry = *static_cast<OscQueryAdvertiser::Entry*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // A group is established again when its records are republished; told keeps the line to
        // one per name, and Rename clears it.
        if (!entry.told) {
          entry.told = true;
          entry.owner->Tell("OSCQuery: advertised as \"" + entry.service.name + "\" (_oscjson._tcp port " +
                            std::to_string(entry.service.httpPort) + ", _osc._udp port " +
                            std::to_string(entry.service.oscPort) + ")");
        }
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host has the name: take the responder's next one.
        entry.owner->Rename(entry);
        entry.owner->Publish(avahi_entry_group_get_client(group), entry);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        entry.owner->Tell("OSCQuery: the mDNS responder refused \"" + entry.service.name + "\": " +
                          avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }
};

OscQueryAdvertiser::~OscQueryAdvertiser() { Stop(); }

void OscQueryAdvertiser::Tell(const std::string& text) {
  if (notice_) notice_(text);
}

void OscQueryAdvertiser::Rename(Entry& entry) {
  // For example "vrmonitor-9000" becomes "vrmonitor-9000 #2", then "#3". Avahi allocates the
  // string, so it goes back through avahi_free.
  char* next = avahi_alternative_service_name(entry.service.name.c_str());
  const std::string old = entry.service.name;
  entry.service.name = next;
  avahi_free(next);
  entry.told = false;
  Tell("OSCQuery: \"" + old + "\" is taken on the network, advertising as \"" + entry.service.name + "\"");
}

void OscQueryAdvertiser::PublishAll(AvahiClient* client) {
  for (auto& entry : entries_) Publish(client, entry);
}

void OscQueryAdvertiser::Publish(AvahiClient* client, Entry& entry) {
  if (!entry.group) entry.group = avahi_entry_group_new(client, OscQueryAdvertiserCallbacks::OnGroup, &entry);
  if (!entry.group) {
    Tell(std::string("OSCQuery: the mDNS responder made no record: ") + avahi_strerror(avahi_client_errno(client)));
    return;
  }
  // Drops what an earlier publish left in the group, which would otherwise collide with the same
  // records added again.
  avahi_entry_group_reset(entry.group);
  // A reference, so the name Rename writes into the entry is the one the next attempt adds.
  const Service& s = entry.service;
  // A name can collide as it is added, as well as later: a few alternatives, then give up.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int failed = avahi_entry_group_add_service(entry.group, s.interfaceIndex, s.protocol, AvahiPublishFlags(0),
                                               s.name.c_str(), "_oscjson._tcp", nullptr, nullptr,
                                               static_cast<uint16_t>(s.httpPort), nullptr);
    // The steps share one result: after a failure the later ones are skipped. Nothing is announced
    // before the commit, so the two records appear together or not at all.
    if (!failed)
      failed = avahi_entry_group_add_service(entry.group, s.interfaceIndex, s.protocol, AvahiPublishFlags(0),
                                             s.name.c_str(), "_osc._udp", nullptr, nullptr,
                                             static_cast<uint16_t>(s.oscPort), nullptr);
    if (!failed) failed = avahi_entry_group_commit(entry.group);
    if (!failed) return;
    if (failed != AVAHI_ERR_COLLISION) {
      Tell("OSCQuery: the mDNS responder refused \"" + s.name + "\": " + avahi_strerror(failed));
      return;
    }
    // The first record may already be in the group under the old name, so the group is emptied
    // before both are added under the new one.
    avahi_entry_group_reset(entry.group);
    Rename(entry);
  }
}

bool OscQueryAdvertiser::Start(std::vector<Service> services, std::function<void(const std::string&)> notice,
                               std::string& error) {
  Stop();
  notice_ = std::move(notice);
  // Fixed from here on: each group's callback holds its entry's address.
  entries_.clear();
  entries_.reserve(services.size());
  for (auto& service : services) entries_.push_back(Entry{this, std::move(service), nullptr, false});

  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    error = "cannot start the mDNS client's thread";
    return false;
  }
  int failure = 0;
  // Without a responder the client fails at once, rather than waiting for one to appear: the
  // run says so and serves HTTP alone.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), OscQueryAdvertiserCallbacks::OnClient,
                             this, &failure);
  if (!client_) {
    error = avahi_strerror(failure);
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    entries_.clear();
    return false;
  }
  if (avahi_threaded_poll_start(poll_) < 0) {
    error = "cannot start the mDNS client's thread";
    Stop();
    return false;
  }
  return true;
}

void OscQueryAdvertiser::Stop() {
  if (!poll_) return;
  // Joins the thread first, so no callback can still be using the client or the entries released
  // below. Stop must therefore not be called from the notice when that runs on this thread.
  avahi_threaded_poll_stop(poll_);
  // Freeing the client withdraws its groups' records from the responder.
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  // After the client, whose watches and timers live in this poll.
  avahi_threaded_poll_free(poll_);
  poll_ = nullptr;
  entries_.clear();
}
