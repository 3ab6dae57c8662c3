// The computer's position from GeoClue 2 over D-Bus: ask the manager for a client, say who we
// are and how precise we want it, start it, and wait for its first LocationUpdated signal.
// Each call uses a private bus connection and main context, so nothing outlives it.

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <gio/gio.h>

#include "base/build_info.hpp"
#include "platform/position/position_source.hpp"

namespace korvane::platform {
namespace {

// D-Bus names of the GeoClue service and of the objects and interfaces used below. Every call and
// the signal subscription go to this service.
constexpr const char* service = "org.freedesktop.GeoClue2";
constexpr const char* manager_path = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* manager_interface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* client_interface = "org.freedesktop.GeoClue2.Client";
constexpr const char* location_interface = "org.freedesktop.GeoClue2.Location";
// Value sent as the client's RequestedAccuracyLevel property.
constexpr guint32 accuracy_exact = 8;
// Bound for the Stop call. It is separate from the caller's deadline, so the client is still
// stopped when that deadline has already passed.
constexpr gint stop_timeout_ms = 1000;

using Clock = std::chrono::steady_clock;
using Failure = std::unexpected<PositionFailure>;

// Lets unique_ptr release GLib objects through their own free functions. The null check means the
// free function is never handed null.
template <typename T, void (*Free)(T*)>
struct GDeleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
// g_object_unref takes a gpointer, so this wrapper gives it the GDBusConnection* signature that
// the deleter template needs.
void unref_object(GDBusConnection* c) { g_object_unref(c); }
using Connection = std::unique_ptr<GDBusConnection, GDeleter<GDBusConnection, unref_object>>;
using Variant = std::unique_ptr<GVariant, GDeleter<GVariant, g_variant_unref>>;
using ErrorPtr = std::unique_ptr<GError, GDeleter<GError, g_error_free>>;
using Context = std::unique_ptr<GMainContext, GDeleter<GMainContext, g_main_context_unref>>;
using Loop = std::unique_ptr<GMainLoop, GDeleter<GMainLoop, g_main_loop_unref>>;

// Milliseconds left until the deadline, clamped to [0, G_MAXINT]. A deadline in the past gives 0,
// and a far one cannot overflow gint; for example, 1500 ms left gives 1500.
gint remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<gint>(std::clamp<long long>(left, 0, G_MAXINT));
}

// Permission errors map to denied, and timeouts or a missing reply map to timeout. A service with
// no owner maps to unavailable with a fixed message. Anything else is unavailable with GLib's own
// message.
PositionFailure failure_from(const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) {
    return PositionFailure{PositionFailure::Kind::denied, error->message};
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return PositionFailure{PositionFailure::Kind::timeout, error->message};
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return PositionFailure{PositionFailure::Kind::unavailable, "GeoClue is not running on this computer"};
  }
  return PositionFailure{PositionFailure::Kind::unavailable, error->message};
}

// Synchronous D-Bus calls to the GeoClue service. Each call is bounded by whatever remains of one
// deadline shared by all of them.
class GeoClueCall {
 public:
  GeoClueCall(GDBusConnection* connection, Clock::time_point deadline) : connection_(connection), deadline_(deadline) {}

  std::expected<Variant, PositionFailure> call(const char* path, const char* interface, const char* method,
                                               GVariant* parameters, const GVariantType* reply_type) {
    GError* raw_error = nullptr;
    // The timeout is kept at 1 ms or more, so a call made after the deadline still gets a short,
    // finite bound rather than 0.
    GVariant* reply = g_dbus_connection_call_sync(connection_, service, path, interface, method, parameters, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, std::max(remaining_ms(deadline_), 1),
                                                  nullptr, &raw_error);
    if (!reply) {
      // Taking ownership frees the GError when this branch returns.
      ErrorPtr error(raw_error);
      return Failure(failure_from(error.get()));
    }
    return Variant(reply);
  }

  std::expected<void, PositionFailure> set_property(const char* path, const char* name, GVariant* value) {
    // The property is always set on client_interface, so this serves only client properties. The
    // floating variant from g_variant_new is consumed by the call.
    auto done = call(path, "org.freedesktop.DBus.Properties", "Set",
                     g_variant_new("(ssv)", client_interface, name, value), nullptr);
    if (!done) return Failure(done.error());
    return {};
  }

  // Reads one double property of a Location object. A failed call, a missing value and a value of
  // another type all give none, and the caller cannot tell them apart.
  std::optional<double> double_property(const char* path, const char* name) {
    auto reply = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", location_interface, name),
                      G_VARIANT_TYPE("(v)"));
    if (!reply) return std::nullopt;
    GVariant* boxed = nullptr;
    // Unboxing the "v" gives a new reference, which is owned by value below.
    g_variant_get(reply->get(), "(v)", &boxed);
    Variant value(boxed);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
    return g_variant_get_double(value.get());
  }

 private:
  GDBusConnection* connection_;
  Clock::time_point deadline_;
};

// State shared between locate_in and the signal handler: the loop to quit, and the object path of
// the reported location.
struct Wait {
  GMainLoop* loop = nullptr;
  std::optional<std::string> location_path;
};

// LocationUpdated carries the old and the new Location paths, and only the new one is kept. "&o"
// borrows the strings from parameters, so the assignment below copies new_path before the variant
// goes. A later signal that arrives before the loop stops overwrites it.
void on_location_updated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer user_data) {
  auto* wait = static_cast<Wait*>(user_data);
  const gchar* old_path = nullptr;
  const gchar* new_path = nullptr;
  g_variant_get(parameters, "(&o&o)", &old_path, &new_path);
  wait->location_path = new_path;
  g_main_loop_quit(wait->loop);
}

// Timer callback that ends the wait at the deadline. Returning G_SOURCE_REMOVE makes it fire only
// once.
gboolean on_deadline(gpointer user_data) {
  g_main_loop_quit(static_cast<GMainLoop*>(user_data));
  return G_SOURCE_REMOVE;
}

class GeoCluePositionSource final : public PositionSource {
 public:
  explicit GeoCluePositionSource(std::string bus_address) : bus_address_(std::move(bus_address)) {}

  // A fresh context is made the thread default, so the signal subscription and the timer created
  // in locate_in dispatch only on it. It is popped before it is freed on return, which leaves the
  // thread's previous default in place.
  std::expected<PositionReading, PositionFailure> locate(Clock::time_point deadline) override {
    Context context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    auto result = locate_in(context.get(), deadline);
    g_main_context_pop_thread_default(context.get());
    return result;
  }

 private:
  // An empty bus_address_ means the system bus address. The connection is private to this call and
  // authenticates as a client. MESSAGE_BUS_CONNECTION makes it register with the bus before it is
  // used.
  std::expected<Connection, PositionFailure> connect() const {
    GError* raw_error = nullptr;
    std::string address = bus_address_;
    if (address.empty()) {
      gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw_error);
      if (!system) {
        ErrorPtr error(raw_error);
        return Failure(PositionFailure{PositionFailure::Kind::unavailable, error->message});
      }
      address = system;
      g_free(system);
    }
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &raw_error);
    if (!connection) {
      ErrorPtr error(raw_error);
      return Failure(PositionFailure{PositionFailure::Kind::unavailable, error->message});
    }
    // Keeps a close of this connection, whether from locate_in or from the bus, from ending the
    // process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return Connection(connection);
  }

  std::expected<PositionReading, PositionFailure> locate_in(GMainContext* context, Clock::time_point deadline) const {
    auto connection = connect();
    if (!connection) return Failure(connection.error());
    GeoClueCall bus(connection->get(), deadline);
    // The work runs in a lambda so that every early return still reaches the close and the drain
    // after it.
    auto result = [&]() -> std::expected<PositionReading, PositionFailure> {
      auto client = bus.call(manager_path, manager_interface, "GetClient", nullptr, G_VARIANT_TYPE("(o)"));
      if (!client) return Failure(client.error());
      const gchar* client_path = nullptr;
      g_variant_get(client->get(), "(&o)", &client_path);
      // client_path borrows from the reply variant, so path keeps its own copy.
      const std::string path = client_path;

      // Both client properties are set before Start. The first one that fails ends the attempt
      // with that call's failure.
      if (auto set = bus.set_property(path.c_str(), "DesktopId", g_variant_new_string(base::app_identifier.data()));
          !set) {
        return Failure(set.error());
      }
      if (auto set = bus.set_property(path.c_str(), "RequestedAccuracyLevel", g_variant_new_uint32(accuracy_exact));
          !set) {
        return Failure(set.error());
      }

      Loop loop(g_main_loop_new(context, FALSE));
      Wait wait{loop.get(), std::nullopt};
      // The subscription is made before Start, so a LocationUpdated sent as soon as the client
      // starts is not missed. Matching on the service and the client path keeps signals from other
      // objects out.
      const guint subscription = g_dbus_connection_signal_subscribe(
          connection->get(), service, client_interface, "LocationUpdated", path.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_location_updated, &wait, nullptr);
      auto started = bus.call(path.c_str(), client_interface, "Start", nullptr, nullptr);
      if (started) {
        // The timer goes on the private context. If no time is left, it fires on the first
        // iteration and the loop ends without a location.
        GSource* timer = g_timeout_source_new(static_cast<guint>(remaining_ms(deadline)));
        g_source_set_callback(timer, on_deadline, loop.get(), nullptr);
        g_source_attach(timer, context);
        g_main_loop_run(loop.get());
        // Destroying the timer removes it when the signal ended the loop first, so it cannot fire
        // later on this context.
        g_source_destroy(timer);
        g_source_unref(timer);
      }
      // Unsubscribing happens whether Start succeeded or not, and before wait leaves scope,
      // because the handler holds a pointer to it.
      g_dbus_connection_signal_unsubscribe(connection->get(), subscription);
      if (!started) return Failure(started.error());

      // Stop the client whatever happened, with a short bound of its own.
      GeoClueCall stopper(connection->get(), Clock::now() + std::chrono::milliseconds(stop_timeout_ms));
      (void)stopper.call(path.c_str(), client_interface, "Stop", nullptr, nullptr);

      // No path means the timer ended the loop, not the signal.
      if (!wait.location_path) {
        return Failure(PositionFailure{PositionFailure::Kind::timeout, "no location before the deadline"});
      }
      // These reads reuse the caller's deadline. If it has already passed, each call still gets
      // the 1 ms minimum.
      const auto latitude = bus.double_property(wait.location_path->c_str(), "Latitude");
      const auto longitude = bus.double_property(wait.location_path->c_str(), "Longitude");
      if (!latitude || !longitude) {
        return Failure(PositionFailure{PositionFailure::Kind::unavailable, "the location could not be read"});
      }
      // A missing or unreadable accuracy becomes 0, which PositionReading uses to mean none.
      const auto accuracy = bus.double_property(wait.location_path->c_str(), "Accuracy");
      return PositionReading{*latitude, *longitude, accuracy.value_or(0.0)};
    }();
    // The connection is closed on success and on failure alike, and an error from the close is
    // ignored.
    g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
    // Let the connection's pending work on this context finish before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    return result;
  }

  std::string bus_address_;
};

}  // namespace

// Each source keeps only the bus address. The connection and main context are made anew on every
// locate.
std::shared_ptr<PositionSource> make_geoclue_position_source(std::string bus_address) {
  return std::make_shared<GeoCluePositionSource>(std::move(bus_address));
}

}  // namespace korvane::platform
