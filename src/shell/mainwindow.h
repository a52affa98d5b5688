#pragma once
// The main window: its content and the close confirmation.

#include <QMainWindow>
#include <string>

namespace orv::shell {

class MainWindow : public QMainWindow {
public:
    explicit MainWindow(std::string lang);

protected:
    // Closing asks first; only a confirmed close ends the application.
    void closeEvent(QCloseEvent* event) override;

private:
    std::string lang_;
};

}  // namespace orv::shell
