/* SPDX-License-Identifier: MIT
 *
 * The data-control protocol under either name (see data_control.h). Each
 * request is sent by its opcode, which is the same under both names (the
 * assertions below hold the two descriptions to that); a request that makes
 * an object names the interface of the bound protocol, so the compositor's
 * objects and the client's agree, and the offers the device announces are
 * made by libwayland from the bound device's own description. */
#include "data_control.h"

#include <stddef.h>
#include <string.h>

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

/* Lets one set of calls drive either data-control protocol. Registry globals are noted first, then
   bind_data_control picks one of the two constant descriptions and stores it in the DataControl
   with the manager proxy. The device and source are made from that description's interfaces, while
   later requests read the version from the proxy itself and need no DataControl. Requests go out
   under the EXT opcodes whichever protocol is bound, and listeners are handed to libwayland as
   they are, so both rest on the compile-time assertions. */
struct DataControlProtocol {
  const struct wl_interface *manager, *device, *source;
  uint32_t max_version;     /* the newest this program knows */
  uint32_t primary_version; /* the first that tells of PRIMARY */
};

static const DataControlProtocol kExt = {
    &ext_data_control_manager_v1_interface,
    &ext_data_control_device_v1_interface,
    &ext_data_control_source_v1_interface, 1,
    EXT_DATA_CONTROL_DEVICE_V1_PRIMARY_SELECTION_SINCE_VERSION};

/* The cap is 2 here because PRIMARY came to this protocol in its version 2, whereas the ext one
   has had it since version 1. */
static const DataControlProtocol kWlr = {
    &zwlr_data_control_manager_v1_interface,
    &zwlr_data_control_device_v1_interface,
    &zwlr_data_control_source_v1_interface, 2,
    ZWLR_DATA_CONTROL_DEVICE_V1_PRIMARY_SELECTION_SINCE_VERSION};

/* The opcodes, one for both names. */
#define SAME_OPCODE(request)                                                   \
  _Static_assert(EXT_##request == ZWLR_##request,                              \
                 #request " differs between the names")
/* Requests below are sent with the EXT constant even to a wlr object, so a number that differed
   would call another request there; this stops the build instead. */
SAME_OPCODE(DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE);
SAME_OPCODE(DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
SAME_OPCODE(DATA_CONTROL_MANAGER_V1_DESTROY);
SAME_OPCODE(DATA_CONTROL_DEVICE_V1_SET_SELECTION);
SAME_OPCODE(DATA_CONTROL_DEVICE_V1_DESTROY);
SAME_OPCODE(DATA_CONTROL_SOURCE_V1_OFFER);
SAME_OPCODE(DATA_CONTROL_SOURCE_V1_DESTROY);
SAME_OPCODE(DATA_CONTROL_OFFER_V1_RECEIVE);
SAME_OPCODE(DATA_CONTROL_OFFER_V1_DESTROY);

/* The listeners: the events in the same order as in both descriptions. */
#define SAME_EVENT(ours, theirs, event)                                        \
  _Static_assert(offsetof(ours, event) == offsetof(struct theirs, event),      \
                 #event " is not where " #theirs " has it")
/* The offsets alone would not notice an event added at the end of a generated listener; comparing
   sizes does. */
#define SAME_EVENTS(ours, name)                                                \
  _Static_assert(sizeof(ours) == sizeof(struct ext_##name##_listener) &&       \
                     sizeof(ours) == sizeof(struct zwlr_##name##_listener),    \
                 #ours " has other events than " #name)
SAME_EVENTS(DataControlDeviceListener, data_control_device_v1);
SAME_EVENT(DataControlDeviceListener, ext_data_control_device_v1_listener,
           data_offer);
SAME_EVENT(DataControlDeviceListener, ext_data_control_device_v1_listener,
           selection);
SAME_EVENT(DataControlDeviceListener, ext_data_control_device_v1_listener,
           finished);
SAME_EVENT(DataControlDeviceListener, ext_data_control_device_v1_listener,
           primary_selection);
SAME_EVENT(DataControlDeviceListener, zwlr_data_control_device_v1_listener,
           data_offer);
SAME_EVENT(DataControlDeviceListener, zwlr_data_control_device_v1_listener,
           selection);
SAME_EVENT(DataControlDeviceListener, zwlr_data_control_device_v1_listener,
           finished);
SAME_EVENT(DataControlDeviceListener, zwlr_data_control_device_v1_listener,
           primary_selection);
SAME_EVENTS(DataControlSourceListener, data_control_source_v1);
SAME_EVENT(DataControlSourceListener, ext_data_control_source_v1_listener,
           send);
SAME_EVENT(DataControlSourceListener, ext_data_control_source_v1_listener,
           cancelled);
SAME_EVENT(DataControlSourceListener, zwlr_data_control_source_v1_listener,
           send);
SAME_EVENT(DataControlSourceListener, zwlr_data_control_source_v1_listener,
           cancelled);
/* Size is enough for this one: a struct of a single function pointer has its only event at offset
   0. */
SAME_EVENTS(DataControlOfferListener, data_control_offer_v1);

/* Meant to be called for each global the registry announces, before bind_data_control. Other
   interfaces fall through, and of two globals with the same interface the first one noted is kept. */
void note_data_control_global(DataControl *dc, uint32_t name,
                              const char *interface, uint32_t version) {
  if (strcmp(interface, kExt.manager->name) == 0 && !dc->ext_global) {
    dc->ext_global = name;
    dc->ext_version = version;
  } else if (strcmp(interface, kWlr.manager->name) == 0 && !dc->wlr_global) {
    dc->wlr_global = name;
    dc->wlr_version = version;
  }
}

bool bind_data_control(DataControl *dc, struct wl_registry *registry) {
  const bool ext = dc->ext_global != 0;
  if (!ext && !dc->wlr_global)
    return false;
  const DataControlProtocol *p = ext ? &kExt : &kWlr;
  const uint32_t offered = ext ? dc->ext_version : dc->wlr_version;
  /* The lower of the two versions: a wlr manager offered at 3 is bound at 2, one offered at 1
     stays at 1. Binding above what the compositor offers is a protocol error, and binding above
     max_version could bring events the listeners have no slot for. */
  dc->version = offered < p->max_version ? offered : p->max_version;
  dc->manager = wl_registry_bind(
      registry, ext ? dc->ext_global : dc->wlr_global, p->manager, dc->version);
  if (!dc->manager)
    return false;
  /* Set only once the manager exists, so that after a failed bind data_control_name still says
     "none" and data_control_has_primary is false. */
  dc->protocol = p;
  return true;
}

const char *data_control_name(const DataControl *dc) {
  return dc->protocol ? dc->protocol->manager->name : "none";
}

bool data_control_has_primary(const DataControl *dc) {
  /* A wlr manager bound at version 1 fails this (1 >= 2), so its device sends no primary_selection
     events; an ext manager passes from version 1 on. */
  return dc->protocol && dc->version >= dc->protocol->primary_version;
}

/* May be called unbound or twice, since a NULL manager is skipped. The noted globals are left as
   they were. */
void release_data_control(DataControl *dc) {
  if (dc->manager)
    wl_proxy_marshal_flags(dc->manager, EXT_DATA_CONTROL_MANAGER_V1_DESTROY,
                           NULL, wl_proxy_get_version(dc->manager),
                           WL_MARSHAL_FLAG_DESTROY);
  dc->manager = NULL;
  dc->protocol = NULL;
}

/* Needs a bound manager, as dc->protocol is read unchecked. The NULL before seat holds the place
   of the new object's id, which libwayland fills in; the interface passed decides how the events
   of the new proxy are decoded. */
DataControlDevice *data_control_get_device(const DataControl *dc,
                                           struct wl_seat *seat) {
  return (DataControlDevice *)wl_proxy_marshal_flags(
      dc->manager, EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE,
      dc->protocol->device, wl_proxy_get_version(dc->manager), 0, NULL, seat);
}

DataControlSource *data_control_create_source(const DataControl *dc) {
  return (DataControlSource *)wl_proxy_marshal_flags(
      dc->manager, EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE,
      dc->protocol->source, wl_proxy_get_version(dc->manager), 0, NULL);
}

/* The listeners are tables of functions, as libwayland takes them. */
static int add_listener(void *object, const void *listener, void *data) {
  /* The cast holds only while the listener structs contain nothing but function pointers in event
     order. libwayland keeps the pointer and does not copy the table, so a listener must outlive
     its object. A proxy takes one listener; a second call returns -1. */
  return wl_proxy_add_listener(object, (void (**)(void))listener, data);
}

/* A request without arguments that ends the object. */
static void destroy(void *object, uint32_t opcode) {
  /* The flag frees the proxy in the same call that queues the request, so the caller's pointer is
     dead afterwards. */
  wl_proxy_marshal_flags(object, opcode, NULL, wl_proxy_get_version(object),
                         WL_MARSHAL_FLAG_DESTROY);
}

int data_control_device_add_listener(DataControlDevice *device,
                                     const DataControlDeviceListener *listener,
                                     void *data) {
  return add_listener(device, listener, data);
}

/* A NULL source clears the selection. The protocol lets a source be set only once, so each new
   selection needs a new source. */
void data_control_device_set_selection(DataControlDevice *device,
                                       DataControlSource *source) {
  struct wl_proxy *proxy = (struct wl_proxy *)device;
  wl_proxy_marshal_flags(proxy, EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION, NULL,
                         wl_proxy_get_version(proxy), 0, source);
}

void data_control_device_destroy(DataControlDevice *device) {
  destroy(device, EXT_DATA_CONTROL_DEVICE_V1_DESTROY);
}

int data_control_source_add_listener(DataControlSource *source,
                                     const DataControlSourceListener *listener,
                                     void *data) {
  return add_listener(source, listener, data);
}

/* Called once for each MIME type, and before the source is set as the selection: the protocol
   forbids adding types after that. */
void data_control_source_offer(DataControlSource *source, const char *type) {
  struct wl_proxy *proxy = (struct wl_proxy *)source;
  wl_proxy_marshal_flags(proxy, EXT_DATA_CONTROL_SOURCE_V1_OFFER, NULL,
                         wl_proxy_get_version(proxy), 0, type);
}

void data_control_source_destroy(DataControlSource *source) {
  destroy(source, EXT_DATA_CONTROL_SOURCE_V1_DESTROY);
}

/* Best called inside the device's data_offer handler: the offer's types follow as events right
   behind it, and libwayland drops events of an object without a listener. */
int data_control_offer_add_listener(DataControlOffer *offer,
                                    const DataControlOfferListener *listener,
                                    void *data) {
  return add_listener(offer, listener, data);
}

/* The data pointer given to data_control_offer_add_listener, NULL before that call. */
void *data_control_offer_get_user_data(DataControlOffer *offer) {
  return wl_proxy_get_user_data((struct wl_proxy *)offer);
}

/* libwayland duplicates fd while queuing the request, so the caller still owns its copy and must
   close it; a pipe's reader sees no end of data while that write end is open. The request has to
   be flushed to the compositor before waiting for the data. */
void data_control_offer_receive(DataControlOffer *offer, const char *type,
                                int32_t fd) {
  struct wl_proxy *proxy = (struct wl_proxy *)offer;
  wl_proxy_marshal_flags(proxy, EXT_DATA_CONTROL_OFFER_V1_RECEIVE, NULL,
                         wl_proxy_get_version(proxy), 0, type, fd);
}

void data_control_offer_destroy(DataControlOffer *offer) {
  destroy(offer, EXT_DATA_CONTROL_OFFER_V1_DESTROY);
}
