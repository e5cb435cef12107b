/*
 * Turns the program's arguments into either a set of run options or a request to end at once with
 * an exit status. The arguments go through one QCommandLineParser and then through checks in a
 * fixed order: syntax, stray arguments, help, version, and last the values of the single options.
 * The first check that fails or settles the matter returns, so options come back only when every
 * value given has passed. An option that was not given stays unset, which lets the caller tell it
 * from one given as 0.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

#include "common/StatusAccess.h"

namespace {

// A port: decimal digits only, 0 to 65535 (0: any free port).
std::optional<uint16_t> ParsePort(const QString& text) {
  // Five digits make at most 99999, so the conversion below cannot overflow. Leading zeros count
  // towards the length: "00080" is port 80, "000080" is refused.
  if (text.isEmpty() || text.size() > 5) return std::nullopt;
  for (const QChar c : text) {
    // Signs and spaces stop here, so "+80" or " 80" never reaches toUInt.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  const uint value = text.toUInt();
  // 65536 to 99999 still get this far. Without this test the cast would wrap 65536 to 0, which
  // means any free port.
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Reports to standard error and hands back a result without options, so that a failed check can
// return it directly.
TCommandLine Usage(const char* program, const QString& message) {
  std::fprintf(stderr, "%s: %s\nUsage: %s [options]\nTry '%s --help' for more information.\n",
               program, message.toLocal8Bit().constData(), program, program);
  return {std::nullopt, kExitUsage};
}

}  // namespace

// The build kind changes two things only: the help text of --headless and whether that flag has an
// effect.
TCommandLine ParseCommandLine(const std::vector<std::string>& args, const char* program,
                              bool windowBuild) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Zorvan cross-server broadcast relay. Game servers connect over TCP and send broadcasts;\n"
      "the relay logs each, filters banned words and sends it to every connected server.\n"
      "The log goes to standard output. SIGHUP reloads the settings files, SIGINT or SIGTERM\n"
      "stops the service and ends the program; SIGUSR1 and SIGUSR2 are ignored.\n\n"
      "Exit status: 0 stopped by a signal (or --help, --version, --check-config with usable\n"
      "settings), 1 the settings could not be read or the service could not start, 2 bad\n"
      "command line."));
  // The parser takes no action of its own on these two; the isSet tests further down do.
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Show this help and end."));
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                   QStringLiteral("Show the version and end."));
  // The third argument names the value and so makes the option require one: a bare --config-dir at
  // the end of the line is a parse error.
  const QCommandLineOption configDir(
      QStringLiteral("config-dir"),
      QStringLiteral("The folder of the three settings files (default: the executable's)."),
      QStringLiteral("DIR"));
  const QCommandLineOption port(
      QStringLiteral("port"),
      QStringLiteral("The TCP port for this run instead of the settings file's (0: any free "
                     "port); not written back."),
      QStringLiteral("N"));
  const QCommandLineOption statusPort(
      QStringLiteral("status-port"),
      QStringLiteral("Serve the read-only status page at this port (0: none); overrides the "
                     "settings file's 状态端口."),
      QStringLiteral("N"));
  const QCommandLineOption statusAddress(
      QStringLiteral("status-address"),
      QStringLiteral("The IPv4 address the status page listens on (default 127.0.0.1; 0.0.0.0: "
                     "every address); overrides the settings file's 状态地址. Off loopback, only "
                     "the clients listed in 状态允许地址 are served."),
      QStringLiteral("ADDR"));
  // Accepted by the build without a window too, where it changes nothing, so that one command
  // line serves both.
  const QCommandLineOption headless(
      QStringLiteral("headless"),
      windowBuild
          ? QStringLiteral("Run without a window, whatever DISPLAY says; the log on standard "
                           "output.")
          : QStringLiteral("Accepted for the window build's sake; this build has no window."));
  const QCommandLineOption checkConfig(
      QStringLiteral("check-config"),
      QStringLiteral("Read the settings folder, say what a start would say of each file and "
                     "value, and end: 0 when the service could start with them, 1 when not. "
                     "Opens no port."));
  parser.addOptions(
      {help, version, configDir, port, statusPort, statusAddress, headless, checkConfig});

  // parse takes the first element for the program's name and skips it, so without it the first
  // real argument would be lost.
  QStringList list{QString::fromLocal8Bit(program)};
  for (const std::string& a : args) list << QString::fromLocal8Bit(a.data(), qsizetype(a.size()));
  // parse only reports a failure. process would end the program itself and needs an application
  // object, which does not exist yet.
  if (!parser.parse(list)) return Usage(program, parser.errorText());
  // The relay takes options only: a bare "7000" ends with a usage error instead of being silently
  // ignored. Only the first stray argument is named.
  if (!parser.positionalArguments().isEmpty()) {
    return Usage(
        program,
        QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));
  }
  // Tested before the option values, so "--help --port abc" shows the help and ends with 0, while
  // an unknown option beside --help has already failed above.
  if (parser.isSet(help)) {
    // Without an application object Qt does not know the program's name.
    QString text = parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), QString::fromLocal8Bit(program));
    std::fputs(text.toLocal8Bit().constData(), stdout);
    return {std::nullopt, kExitOk};
  }
  if (parser.isSet(version)) {
    std::printf("%s %s\n", program, ZV_VERSION);
    return {std::nullopt, kExitOk};
  }

  TRunOptions options;
  // Both ports go through the same checks; the address of the option decides at the end which
  // field is filled.
  for (const QCommandLineOption* o : {&port, &statusPort}) {
    if (!parser.isSet(*o)) continue;
    const QString name = o->names().constFirst();
    // Given twice, the last counts, as with most programs.
    const std::optional<uint16_t> value = ParsePort(parser.values(*o).constLast());
    // This tests for presence, not for a nonzero number: --port 0 gives a value of 0 and passes.
    if (!value) {
      return Usage(program, QStringLiteral("--%1 takes a port, 0 to 65535, not '%2'")
                                .arg(name, parser.values(*o).constLast()));
    }
    (o == &port ? options.port : options.statusPort) = value;
  }
  if (parser.isSet(statusAddress)) {
    const QString text = parser.values(statusAddress).constLast();
    const std::string address = text.toStdString();
    // Only whether it parses matters here; the text itself is what is stored.
    if (!ParseDottedIpv4(address)) {
      return Usage(program, QStringLiteral("--status-address takes an IPv4 address such as "
                                           "127.0.0.1 or 0.0.0.0, not '%1'")
                                .arg(text));
    }
    options.statusAddress = address;
  }
  if (parser.isSet(configDir)) {
    const QString dir = parser.values(configDir).constLast();
    const QFileInfo info(dir);
    // An empty value, as from an unset shell variable, is refused, because an empty configDir
    // would mean the executable's folder. A plain file or a missing path fails isDir.
    if (dir.isEmpty() || !info.isDir()) {
      return Usage(program, QStringLiteral("--config-dir '%1' is not a folder").arg(dir));
    }
    // Made absolute against the current folder now, so a later change of folder cannot move it.
    // Started in /srv, "conf/../etc/" becomes "/srv/etc", and the next line adds the final slash;
    // "/" already ends in one and is left as it is.
    QString absolute = QDir::cleanPath(info.absoluteFilePath());
    if (!absolute.endsWith(QLatin1Char('/'))) absolute += QLatin1Char('/');
    options.configDir = absolute.toStdString();
  }
  options.headless = windowBuild && parser.isSet(headless);
  options.checkConfig = parser.isSet(checkConfig);
  return {options, kExitOk};
}

// Starts at 1 because the program's name comes from the separate parameter, not from argv[0].
TCommandLine ParseCommandLine(int argc, char** argv, const char* program, bool windowBuild) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseCommandLine(args, program, windowBuild);
}
