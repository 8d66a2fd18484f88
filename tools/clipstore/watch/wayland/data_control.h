/* SPDX-License-Identifier: MIT
 *
 * The data-control protocol, with which a clipboard manager learns of every
 * new selection and offers one of its own without a window, under either
 * of its two names: ext_data_control_manager_v1 (wayland-protocols; KWin
 * 6.5 and later offer only it) and the older zwlr_data_control_manager_v1
 * (wlroots; sway, Hyprland, river, older KWin). The two are one interface:
 * the same requests and events in the same order with the same arguments.
 * So their users are written once, against the objects and listeners here,
 * and only binding the manager picks the name: the new one where the
 * compositor offers it, the old one otherwise. Every object made from the
 * manager (device, source, offer) then speaks the manager's protocol. */
#ifndef CLIPSTORE_DATA_CONTROL_H
#define CLIPSTORE_DATA_CONTROL_H

#include <stdbool.h>
#include <stdint.h>
#include <wayland-client.h>

/* Both names, for messages about a compositor that offers neither. */
#define DATA_CONTROL_NAMES                                                     \
  "ext_data_control_manager_v1 or zwlr_data_control_manager_v1"

/* The objects of the protocol, whichever name was bound. */
typedef struct DataControlDevice DataControlDevice;
typedef struct DataControlSource DataControlSource;
typedef struct DataControlOffer DataControlOffer;

typedef struct DataControlDeviceListener {
  void (*data_offer)(void *data, DataControlDevice *device,
                     DataControlOffer *offer);
  void (*selection)(void *data, DataControlDevice *device,
                    DataControlOffer *offer);
  void (*finished)(void *data, DataControlDevice *device);
  void (*primary_selection)(void *data, DataControlDevice *device,
                            DataControlOffer *offer);
} DataControlDeviceListener;

typedef struct DataControlSourceListener {
  void (*send)(void *data, DataControlSource *source, const char *type,
               int32_t fd);
  void (*cancelled)(void *data, DataControlSource *source);
} DataControlSourceListener;

typedef struct DataControlOfferListener {
  void (*offer)(void *data, DataControlOffer *offer, const char *type);
} DataControlOfferListener;

typedef struct DataControlProtocol DataControlProtocol;

/* The manager's globals the registry lists, then the one bound. */
typedef struct DataControl {
  uint32_t ext_global, ext_version; /* name 0: not offered */
  uint32_t wlr_global, wlr_version;
  const DataControlProtocol *protocol; /* NULL until bound */
  struct wl_proxy *manager;
  uint32_t version; /* of the bound manager */
} DataControl;

/* Notes a global of the registry when it is a data-control manager. */
void note_data_control_global(DataControl *dc, uint32_t name,
                              const char *interface, uint32_t version);
/* Binds the manager of the newer name when noted, else the older one's;
 * false when the compositor offers neither (or memory ran out). */
bool bind_data_control(DataControl *dc, struct wl_registry *registry);
/* The bound manager's interface name, e.g. "ext_data_control_manager_v1";
 * "none" before binding. */
const char *data_control_name(const DataControl *dc);
/* Whether the bound manager tells of PRIMARY too. */
bool data_control_has_primary(const DataControl *dc);
void release_data_control(DataControl *dc);

/* The requests, as the protocol names them. NULL: out of memory. */
DataControlDevice *data_control_get_device(const DataControl *dc,
                                           struct wl_seat *seat);
DataControlSource *data_control_create_source(const DataControl *dc);

int data_control_device_add_listener(DataControlDevice *device,
                                     const DataControlDeviceListener *listener,
                                     void *data);
void data_control_device_set_selection(DataControlDevice *device,
                                       DataControlSource *source);
void data_control_device_destroy(DataControlDevice *device);

int data_control_source_add_listener(DataControlSource *source,
                                     const DataControlSourceListener *listener,
                                     void *data);
void data_control_source_offer(DataControlSource *source, const char *type);
void data_control_source_destroy(DataControlSource *source);

int data_control_offer_add_listener(DataControlOffer *offer,
                                    const DataControlOfferListener *listener,
                                    void *data);
void *data_control_offer_get_user_data(DataControlOffer *offer);
void data_control_offer_receive(DataControlOffer *offer, const char *type,
                                int32_t fd);
void data_control_offer_destroy(DataControlOffer *offer);

#endif
