/* SPDX-License-Identifier: MIT
 *
 * What the Wayland compositor of the session offers that pick's helpers
 * need: a layer-shell for the Wayland pickers (fuzzel, wofi), a virtual
 * keyboard for wtype, data-control for a clipboard tool that needs no
 * window. GNOME's Mutter offers none of them, and mirrors its clipboard
 * to and from its Xwayland instead. */
#ifndef CLIPSTORE_COMPOSITOR_H
#define CLIPSTORE_COMPOSITOR_H

#include <stdbool.h>

typedef struct CompositorOffers {
  bool layer_shell;      /* zwlr_layer_shell_v1 */
  bool virtual_keyboard; /* zwp_virtual_keyboard_manager_v1 */
  bool data_control;     /* zwlr_data_control_manager_v1 or its ext_ kin */
} CompositorOffers;

/* What the compositor of $WAYLAND_DISPLAY offers, asked once through the
 * Wayland helper program and remembered. Without WAYLAND_DISPLAY nothing
 * is offered; when the globals cannot be listed (no helper, a compositor
 * that does not answer) everything is taken as offered, so the tools are
 * tried and say themselves what went wrong. */
const CompositorOffers *compositor_offers(void);

#endif
